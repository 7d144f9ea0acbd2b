#pragma once
// Content types of served files: by file name extension, else by the first bytes.

#include <cstddef>
#include <string_view>

namespace zolt {

// The type for a file name's extension (any case); empty when the extension says nothing.
std::string_view contentTypeByExtension(std::string_view fileName);

// Bytes a sniffer looks at.
inline constexpr std::size_t sniffLength = 512;

// The type the first bytes of a content suggest, following the WHATWG sniffing rules for the
// formats a panel website holds: HTML, XML, PDF, images, audio, video, fonts, archives, and
// "text/plain; charset=utf-8" for anything without binary bytes, else
// "application/octet-stream".
std::string_view sniffContentType(std::string_view head);

}  // namespace zolt
