#pragma once
// Panel zips: a website folder with a conf file and a macro file, unpacked into a fresh
// temporary panel folder.

#include <string>
#include <string_view>

#include "bundle/source.h"
#include "core/error.h"

namespace zolt {

// Unpacks the zip, reads its conf, aligns its client script and loads its macro file. The
// result holds the App, the website root, the start page, the temporary folder and the ssl
// flag; on any failure the temporary folder is already gone.
Result<macroSource> loadZip(const std::string& zipPath);

// What hosting reads from a panel's conf file. The names are as written in the file
// (untrimmed); ssl is on for "enabled" in any case, blanks around it allowed.
struct panelConfValues {
    std::string htmlName;
    std::string macroName;
    bool ssl = false;
};

// Finds the one .conf file directly in `root` and reads "htmlname", "macroname" and "ssl"
// (member names in any case; each must be a JSON string).
Result<panelConfValues> readPanelConf(const std::string& root);

// The path of the file `name` (trimmed) directly in `root`. `label` ("htmlname" or
// "macroname") names the setting in messages.
Result<std::string> matchBaseFile(const std::string& root, std::string_view name,
                                  std::string_view label);

// The start page's bare file name, checked as matchBaseFile does.
Result<std::string> matchHTMLName(const std::string& root, std::string_view name);

// The path of the only .json file directly in `root`.
Result<std::string> macroJSON(const std::string& root);

// Rewrites the WebSocket scheme of every client script (quenmora-zolt.js, any case) below
// `root` to wss:// with ssl, else ws://, and logs what it found.
Status alignClientWebSocket(const std::string& root, bool ssl);

struct socketRewrite {
    std::string text;
    bool matched = false;
};

// Replaces the ws:// or wss:// after every `new WebSocket("` in `text` by `scheme`.
socketRewrite rewriteSocketScheme(std::string_view text, std::string_view scheme);

}  // namespace zolt
