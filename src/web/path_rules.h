#pragma once
// Request paths that a Windows file server must not open as they stand: Windows would find
// a file there that Linux does not (an 8.3 alias, a name it trims, another case) or open
// something that is no file at all (a device, a data stream). The answer is then 404, as
// the Linux server answers for a file that is not there; the same request never serves a
// file on one system that it would not serve on the other.

#include <string_view>

namespace zolt {

// Whether a cleaned URL path (from cleanURLPath) may be opened on Windows at all.
bool windowsMayOpen(std::string_view cleanPath);

// After the open, with the final paths the system reports for the root folder and for the
// opened file (UTF-8; "\" or "/" separators): whether the file is the root followed by
// exactly the requested elements, byte for byte. A name in another case, an alias, or a
// link or junction that leads elsewhere fails.
bool openedAsRequested(std::string_view cleanPath, std::string_view finalRoot,
                       std::string_view finalFile);

}  // namespace zolt
