/*
 * Finds a content type in two independent ways, from a file name's extension or from the first
 * bytes of the content. The name lookup searches a sorted constant table and returns an empty view
 * when it has no match, so a caller can tell that it should try something else. The byte check
 * goes through a fixed series of signatures and ends in a choice between plain text and binary, so
 * it has an answer for any input. The views returned refer to string literals and stay valid after
 * the arguments are gone.
 */
#include "web/mime.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "core/strings.h"

namespace zolt {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Sorted by extension, for a binary search.
constexpr std::array byExtension = {
    Entry{"aac", "audio/aac"},
    Entry{"avif", "image/avif"},
    Entry{"bin", "application/octet-stream"},
    Entry{"bmp", "image/bmp"},
    Entry{"css", "text/css; charset=utf-8"},
    Entry{"csv", "text/csv; charset=utf-8"},
    Entry{"eot", "application/vnd.ms-fontobject"},
    Entry{"flac", "audio/flac"},
    Entry{"gif", "image/gif"},
    Entry{"htm", "text/html; charset=utf-8"},
    Entry{"html", "text/html; charset=utf-8"},
    Entry{"ico", "image/x-icon"},
    Entry{"jpeg", "image/jpeg"},
    Entry{"jpg", "image/jpeg"},
    Entry{"js", "text/javascript; charset=utf-8"},
    Entry{"json", "application/json"},
    Entry{"m4a", "audio/mp4"},
    Entry{"manifest", "text/cache-manifest"},
    Entry{"map", "application/json"},
    Entry{"md", "text/markdown; charset=utf-8"},
    Entry{"mjs", "text/javascript; charset=utf-8"},
    Entry{"mp3", "audio/mpeg"},
    Entry{"mp4", "video/mp4"},
    Entry{"oga", "audio/ogg"},
    Entry{"ogg", "audio/ogg"},
    Entry{"ogv", "video/ogg"},
    Entry{"otf", "font/otf"},
    Entry{"pdf", "application/pdf"},
    Entry{"png", "image/png"},
    Entry{"svg", "image/svg+xml"},
    Entry{"ttf", "font/ttf"},
    Entry{"txt", "text/plain; charset=utf-8"},
    Entry{"wasm", "application/wasm"},
    Entry{"wav", "audio/wav"},
    Entry{"webm", "video/webm"},
    Entry{"webmanifest", "application/manifest+json"},
    Entry{"webp", "image/webp"},
    Entry{"woff", "font/woff"},
    Entry{"woff2", "font/woff2"},
    Entry{"xhtml", "application/xhtml+xml"},
    Entry{"xml", "text/xml; charset=utf-8"},
    Entry{"zip", "application/zip"},
};

// substr stops at the end of s, so text shorter than p simply compares unequal and needs no length
// check.
bool startsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

// A signature with "?" bytes that match anything.
bool matchMasked(std::string_view s, std::string_view pattern) {
    // The loop indexes s by the pattern's length, so shorter data has to be turned away first.
    if (s.size() < pattern.size())
        return false;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' && s[i] != pattern[i])
            return false;
    return true;
}

bool isWhite(char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// A tag opening an HTML document, in any case, followed by a space or ">".
bool htmlSignature(std::string_view s) {
    static constexpr std::string_view tags[] = {"<!DOCTYPE HTML",
                                                "<HTML",
                                                "<HEAD",
                                                "<SCRIPT",
                                                "<IFRAME",
                                                "<H1",
                                                "<DIV",
                                                "<FONT",
                                                "<TABLE",
                                                "<A",
                                                "<STYLE",
                                                "<TITLE",
                                                "<B",
                                                "<BODY",
                                                "<BR",
                                                "<P",
                                                "<!--"};
    for (std::string_view tag : tags) {
        // One byte beyond the tag is required because that byte decides: "<B" must not match
        // "<BODY>" or "<button>", while "<b>" does match. A tag that ends exactly where the data
        // ends does not count.
        if (s.size() < tag.size() + 1)
            continue;
        if (!equalFoldAscii(s.substr(0, tag.size()), tag))
            continue;
        char next = s[tag.size()];
        if (next == ' ' || next == '>')
            return true;
    }
    return false;
}

// Reads the leading box: a big-endian length in bytes 0 to 3, "ftyp" in bytes 4 to 7, then
// four-byte brands. Only the first three bytes of a brand are compared, so "mp41" and "mp42" both
// match. A box of length 24 has brands checked at offsets 8, 16 and 20.
bool mp4Signature(std::string_view s) {
    if (s.size() < 12)
        return false;
    std::uint32_t box = (static_cast<unsigned char>(s[0]) << 24) |
                        (static_cast<unsigned char>(s[1]) << 16) |
                        (static_cast<unsigned char>(s[2]) << 8) | static_cast<unsigned char>(s[3]);
    // The box must lie wholly inside the data, which keeps the reads in the loop below within
    // bounds. One that runs past the sniffed part is not recognised.
    if (box % 4 != 0 || s.size() < box || s.substr(4, 4) != "ftyp")
        return false;
    for (std::size_t st = 8; st + 3 <= box; st += 4) {
        if (st == 12)
            continue;  // the minor version
        if (s.substr(st, 3) == "mp4")
            return true;
    }
    return false;
}

// Tab, line feed, form feed, carriage return and escape are left out because text may hold them.
// Bytes from 0x80 up do not count either, so UTF-8 passes as text; the parameter must be unsigned
// for that, as negative values would pass the first test.
bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view fileName) {
    // Folders are cut off first, so a dot in a folder name is not taken for an extension:
    // "v1.2/readme" has none.
    std::size_t slash = fileName.find_last_of('/');
    if (slash != std::string_view::npos)
        fileName.remove_prefix(slash + 1);
    std::size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == fileName.size())
        return {};
    std::string ext = toLowerAscii(fileName.substr(dot + 1));
    // The search needs the table in ascending order with lower-case keys; an entry out of place
    // could be missed. Lowering the extension makes "PHOTO.JPG" find "jpg".
    auto it = std::lower_bound(byExtension.begin(), byExtension.end(), ext,
                               [](const Entry& e, const std::string& x) { return e.first < x; });
    // lower_bound gives the first key not less than `ext`, which may be a different one: "jpe"
    // lands on "jpeg".
    if (it == byExtension.end() || it->first != ext)
        return {};
    return it->second;
}

std::string_view sniffContentType(std::string_view data) {
    if (data.size() > sniffLength)
        data = data.substr(0, sniffLength);

    // Leading white space is skipped only for the HTML and XML checks; the signatures further down
    // must start at byte 0 of the data.
    std::string_view text = data;
    while (!text.empty() && isWhite(text.front()))
        text.remove_prefix(1);
    if (htmlSignature(text))
        return "text/html; charset=utf-8";
    if (startsWith(text, "<?xml"))
        return "text/xml; charset=utf-8";

    if (startsWith(data, "%PDF-"))
        return "application/pdf";
    if (startsWith(data, "%!PS-Adobe-"))
        return "application/postscript";
    // Byte order marks are tested before the scan for binary bytes, because UTF-16 text is full of
    // zero bytes and would fail it.
    if (startsWith(data, "\xFE\xFF"))
        return "text/plain; charset=utf-16be";
    if (startsWith(data, "\xFF\xFE"))
        return "text/plain; charset=utf-16le";
    if (startsWith(data, "\xEF\xBB\xBF"))
        return "text/plain; charset=utf-8";

    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL bytes. A plain literal would end at its first NUL, here leaving
    // an empty prefix that matches everything.
    if (startsWith(data, "\x00\x00\x01\x00"sv) || startsWith(data, "\x00\x00\x02\x00"sv))
        return "image/x-icon";
    if (startsWith(data, "BM"))
        return "image/bmp";
    if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a"))
        return "image/gif";
    // The four "?" cover the RIFF size field, which differs from file to file; the name after it
    // separates WebP from the AVI and WAVE checks below.
    if (matchMasked(data, "RIFF????WEBPVP"))
        return "image/webp";
    if (startsWith(data, "\x89PNG\x0D\x0A\x1A\x0A"))
        return "image/png";
    if (startsWith(data, "\xFF\xD8\xFF"))
        return "image/jpeg";

    if (matchMasked(data, "FORM????AIFF"))
        return "audio/aiff";
    if (startsWith(data, "ID3"))
        return "audio/mpeg";
    if (startsWith(data, "OggS\x00"sv))
        return "application/ogg";
    if (startsWith(data, "MThd\x00\x00\x00\x06"sv))
        return "audio/midi";
    if (matchMasked(data, "RIFF????AVI "))
        return "video/avi";
    if (matchMasked(data, "RIFF????WAVE"))
        return "audio/wave";
    if (mp4Signature(data))
        return "video/mp4";
    if (startsWith(data, "\x1A\x45\xDF\xA3"))
        return "video/webm";

    if (startsWith(data, "\x00\x01\x00\x00"sv))
        return "font/ttf";
    if (startsWith(data, "OTTO"))
        return "font/otf";
    if (startsWith(data, "ttcf"))
        return "font/collection";
    if (startsWith(data, "wOFF"))
        return "font/woff";
    if (startsWith(data, "wOF2"))
        return "font/woff2";

    if (startsWith(data, "\x1F\x8B\x08"))
        return "application/x-gzip";
    if (startsWith(data, "PK\x03\x04"))
        return "application/zip";
    if (startsWith(data, "Rar!\x1A\x07\x00"sv) || startsWith(data, "Rar!\x1A\x07\x01\x00"sv))
        return "application/x-rar-compressed";
    if (startsWith(data, "\x00\x61\x73\x6D"sv))
        return "application/wasm";

    // Reached when no signature matched. A single control byte that text does not use makes the
    // data binary; empty data has none and comes out as plain text.
    for (char c : data)
        if (isBinaryByte(static_cast<unsigned char>(c)))
            return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

}  // namespace zolt
