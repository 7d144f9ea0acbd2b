#include "bundle/panel.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <vector>

#include "bundle/zip.h"
#include "core/format.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/strings.h"
#include "core/win_names.h"
#include "macros/macros.h"

namespace zolt {

namespace fs = std::filesystem;

namespace {

// A conf file is a handful of short members and a client script a few kilobytes; these caps
// keep a hostile panel from making the agent read gigabytes into memory.
constexpr std::size_t maxConfBytes = 1 << 20;
constexpr std::size_t maxScriptBytes = 16 << 20;

constexpr std::string_view clientScriptName = "quenmora-zolt.js";

const RE2& socketSchemePattern() {
    static const RE2 pattern(R"re((?i)(new\s+WebSocket\(\s*["'])wss?://)re");
    return pattern;
}

// The last path element, trailing slashes aside.
#ifdef _WIN32
constexpr std::string_view separators = "/\\";
#else
constexpr std::string_view separators = "/";
#endif

// Paths are UTF-8 texts, also where the system's narrow encoding is another (Windows).
fs::path utf8Path(std::string_view s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string pathText(const fs::path& p) {
    std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

std::string baseName(std::string_view path) {
    while (path.size() > 1 && separators.find(path.back()) != std::string_view::npos)
        path.remove_suffix(1);
    std::size_t slash = path.find_last_of(separators);
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// From the last "." of the name on; empty when there is none.
std::string_view extension(std::string_view name) {
    // A name that is nothing but ".conf" counts as having that extension, while "a.conf.bak" has
    // ".bak".
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Names of the entries directly in `dir` that are not folders (links are not followed).
Result<std::vector<std::string>> listFiles(const std::string& dir) {
    std::error_code ec;
    fs::directory_iterator it(utf8Path(dir), ec);
    if (ec)
        return fail(fileError("open", dir, ec.value()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (it->symlink_status(sec).type() != fs::file_type::directory)
            names.push_back(pathText(it->path().filename()));
    }
    if (ec)
        return fail(fileError("read", dir, ec.value()));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> withExtension(const std::vector<std::string>& names,
                                       std::string_view ext) {
    std::vector<std::string> out;
    for (const std::string& n : names)
        if (equalFold(extension(n), ext))
            out.push_back(n);
    return out;
}

const char* jsonKindName(boost::json::kind k) {
    switch (k) {
        case boost::json::kind::null:
            return "null";
        case boost::json::kind::bool_:
            return "boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64:
        case boost::json::kind::double_:
            return "number";
        case boost::json::kind::string:
            return "string";
        case boost::json::kind::array:
            return "array";
        case boost::json::kind::object:
            return "object";
    }
    return "value";
}

Result<panelConfValues> decodePanelConf(std::string_view text) {
    // Checked ahead of the parser so that the message can name the offending byte.
    if (auto bad = invalidUtf8At(text))
        return failf("not valid UTF-8 at byte {}", *bad);
    boost::system::error_code ec;
    boost::json::value doc = boost::json::parse(text, ec);
    if (ec)
        return fail(ec.message());
    if (!doc.is_object())
        return failf("cannot read a JSON {} as the conf object", jsonKindName(doc.kind()));
    panelConfValues conf;
    std::string ssl;
    // Because keys match in any case, "htmlname" and "HtmlName" can both be present; the later one
    // that is not null wins.
    for (const auto& member : doc.as_object()) {
        std::string_view key = member.key();
        std::string* dst = nullptr;
        if (equalFold(key, "htmlname"))
            dst = &conf.htmlName;
        else if (equalFold(key, "macroname"))
            dst = &conf.macroName;
        else if (equalFold(key, "ssl"))
            dst = &ssl;
        else
            continue;
        const boost::json::value& v = member.value();
        if (v.is_null())
            continue;  // null leaves a member as if absent
        // Nothing is converted: "ssl": true is refused as a boolean, not taken as "enabled".
        if (!v.is_string())
            return failf("member {} is a {}, not a string", quote(key), jsonKindName(v.kind()));
        *dst = std::string(v.get_string());
    }
    // " Enabled " turns ssl on; every other text, "true" included, and an absent member leave it
    // off.
    conf.ssl = equalFold(trimUnicodeSpace(ssl), "enabled");
    return conf;
}

}  // namespace

socketRewrite rewriteSocketScheme(std::string_view text, std::string_view scheme) {
    socketRewrite out{std::string(text), false};
    // The scheme is always "ws://" or "wss://"; escape it anyway so no byte of it can act
    // as a back-reference.
    std::string rewrite = "\\1";
    for (char c : scheme) {
        if (c == '\\')
            rewrite += '\\';
        rewrite += c;
    }
    out.matched = RE2::GlobalReplace(&out.text, socketSchemePattern(), rewrite) > 0;
    return out;
}

Result<panelConfValues> readPanelConf(const std::string& root) {
    auto names = listFiles(root);
    if (!names)
        return fail(names.error());
    std::vector<std::string> confs = withExtension(*names, ".conf");
    // With none or several there is no telling which conf is meant, so both are errors and the
    // message gives the count.
    if (confs.size() != 1)
        return failf("expected one .conf file in {}, found {}", baseName(root), confs.size());
    bool tooLarge = false;
    auto text = readSmallFile(root + "/" + confs.front(), maxConfBytes, tooLarge);
    // Only the size limit gets the "conf file: " prefix; other read errors are passed on as they
    // are.
    if (!text) {
        if (tooLarge)
            return fail(wrap(text.error(), "conf file: "));
        return fail(text.error());
    }
    auto conf = decodePanelConf(*text);
    if (!conf)
        return fail(wrap(conf.error(), "conf file: "));
    // Only htmlname is mandatory. A missing macroname is settled later by loadZip, which then
    // looks for the only .json file.
    if (trimUnicodeSpace(conf->htmlName).empty())
        return fail("conf file has no htmlname");
    return conf;
}

Result<std::string> matchBaseFile(const std::string& root, std::string_view name,
                                  std::string_view label) {
    std::string trimmed(trimUnicodeSpace(name));
    if (trimmed.empty() || trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return failf("{} {} is not a file in the website folder", label, quote(trimmed));
    std::string path = root + "/" + trimmed;
    // Only a regular file directly in the root qualifies; "." and ".." name folders.
#ifdef _WIN32
    // A name Windows reads as another (trimmed, an alias, a device, a stream) names no file.
    std::error_code ec;
    auto st = std::filesystem::symlink_status(
        std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
    if (winNameTrap(trimmed) == WinNameTrap::none && !ec &&
        st.type() == std::filesystem::file_type::regular)
        return path;
#else
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return path;
#endif
    return failf("{} {} was not found in the website folder", label, quote(trimmed));
}

Result<std::string> matchHTMLName(const std::string& root, std::string_view name) {
    auto path = matchBaseFile(root, name, "htmlname");
    if (!path)
        return fail(path.error());
    return baseName(*path);
}

Result<std::string> macroJSON(const std::string& root) {
    auto names = listFiles(root);
    if (!names)
        return fail(names.error());
    std::vector<std::string> jsons = withExtension(*names, ".json");
    if (jsons.size() != 1)
        return failf("expected one macro .json file in {}, found {}", baseName(root), jsons.size());
    return root + "/" + jsons.front();
}

Status alignClientWebSocket(const std::string& root, bool ssl) {
    const std::string_view scheme = ssl ? "wss://" : "ws://";
    const std::string_view schemeName = scheme.substr(0, scheme.size() - 3);
    bool found = false;

    // Depth first, each folder's entries in lexical order, with an explicit stack so a
    // deeply nested panel cannot exhaust the thread's stack.
    struct Item {
        std::string path;
        bool dir;
    };
    std::vector<Item> stack{{root, true}};
    while (!stack.empty()) {
        Item item = std::move(stack.back());
        stack.pop_back();
        if (item.dir) {
            std::error_code ec;
            fs::directory_iterator it(utf8Path(item.path), ec);
            if (ec)
                return fail(fileError("open", item.path, ec.value()));
            std::vector<Item> children;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                std::error_code sec;
                bool isDir = it->symlink_status(sec).type() == fs::file_type::directory;
                children.push_back({pathText(it->path()), isDir});
            }
            if (ec)
                return fail(fileError("read", item.path, ec.value()));
            std::sort(children.begin(), children.end(),
                      [](const Item& a, const Item& b) { return a.path > b.path; });
            for (Item& c : children)
                stack.push_back(std::move(c));
            continue;
        }
        std::string name = baseName(item.path);
        if (!equalFold(name, clientScriptName))
            continue;
        found = true;
        bool tooLarge = false;
        auto text = readSmallFile(item.path, maxScriptBytes, tooLarge);
        if (!text)
            return fail(text.error());
        socketRewrite r = rewriteSocketScheme(*text, scheme);
        if (!r.matched) {
            logf("client script {} has no websocket address", escapeText(name));
            continue;
        }
        if (r.text != *text) {
            if (auto s = writeWholeFile(item.path, r.text, 0644, false); !s)
                return s;
        }
        logf("client script {} uses {}", escapeText(name), schemeName);
    }
    if (!found)
        logf("panel has no {}", clientScriptName);
    return {};
}

Result<macroSource> loadZip(const std::string& zipPath) {
    auto dir = makeTempDir();
    if (!dir)
        return fail(dir.error());
    const std::string& tmp = *dir;

    // Collects the steps in one place so that each can simply return its error; the removal of the
    // folder then stands once, after the call.
    auto open = [&]() -> Result<macroSource> {
        if (auto s = unzip(zipPath, tmp); !s)
            return fail(s.error());
        auto root = singleRootDir(tmp);
        if (!root)
            return fail(root.error());
        auto conf = readPanelConf(*root);
        if (!conf)
            return fail(conf.error());
        // Needs the ssl flag, so it has to follow the reading of the conf.
        if (auto s = alignClientWebSocket(*root, conf->ssl); !s)
            return fail(s.error());
        auto index = matchHTMLName(*root, conf->htmlName);
        if (!index)
            return fail(index.error());
        // Tested untrimmed: a macroname of blanks is not empty, goes to matchBaseFile and is
        // refused there instead of starting the search for a .json file.
        auto macroPath = conf->macroName.empty()
                             ? macroJSON(*root)
                             : matchBaseFile(*root, conf->macroName, "macroname");
        if (!macroPath)
            return fail(macroPath.error());
        auto app = LoadFile(*macroPath);
        if (!app)
            return fail(app.error());
        macroSource src;
        src.app = std::move(*app);
        src.webRoot = *root;
        src.webIndex = *index;
        src.tmpDir = tmp;
        src.ssl = conf->ssl;
        return src;
    };

    Result<macroSource> result = fail("panel zip could not be opened");
    // An exception thrown by a step is turned into an ordinary error here; otherwise it would skip
    // the removal below and leave the folder behind.
    try {
        result = open();
    } catch (const std::exception& e) {
        result = fail(e.what());
    } catch (...) {
        result = fail("panel zip could not be opened");
    }
    // On success the folder stays, and whoever holds the result's tmpDir has to remove it.
    if (!result)
        removeTempDir(tmp, 1);
    return result;
}

}  // namespace zolt
