#pragma once
// The macro source: what the agent hosts, opened from a macro file, a panel zip, or both.

#include <memory>
#include <string>

#include "core/error.h"
#include "macros/macros.h"

namespace zolt {

struct macroSource {
    std::shared_ptr<App> app;  // none when neither a macro file nor a zip was given
    std::string webRoot;       // the panel's root folder inside tmpDir
    std::string webIndex;      // start page file name inside webRoot
    std::string tmpDir;        // temporary panel folder; its holder removes it
    bool ssl = false;          // the panel asks for TLS
};

// Loads the macro file and/or the panel zip (the macro file then replaces the zip's own),
// sets the App's player (dry-run: logging only) and logs what was loaded. On error nothing
// is left behind.
Result<macroSource> openMacroSource(const std::string& macroFile, const std::string& zip, bool dry);

}  // namespace zolt
