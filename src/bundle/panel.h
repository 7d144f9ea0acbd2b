#pragma once
// Panel zips: a website folder with a conf file and a macro file, unpacked into a fresh
// temporary panel folder.

#include <string>

#include "bundle/source.h"
#include "core/error.h"

namespace zolt {

// Unpacks the zip, reads its conf, aligns its client script and loads its macro file. The
// result holds the App, the website root, the start page, the temporary folder and the ssl
// flag; on any failure the temporary folder is already gone.
Result<macroSource> loadZip(const std::string& zipPath);

}  // namespace zolt
