#pragma once
// The tablet link: the panel website's address with the command listener and the file id in
// its query, and its QR code for a terminal.

#include <string>
#include <string_view>

#include "core/error.h"

namespace zolt {

// "%s://%s:%d?hostip=%s:%d&fileid=%s" (scheme by the TLS flag; "none" for an empty file id),
// through canonicalLink.
std::string clientURL(std::string_view address, int webPort, int listenPort,
                      std::string_view fileID, bool tls);

// Replaces "&amp;" by "&" until none is left.
std::string canonicalLink(std::string_view text);

// The text as a QR code (level M, smallest version, level not raised, 4-module quiet zone)
// drawn with Unicode half blocks, two modules per character cell, one line per two rows.
// Light modules are the drawn ones, so the code reads right on a light-on-dark terminal.
Result<std::string> qrTerminalText(std::string_view text);

}  // namespace zolt
