#pragma once
// quote() renders a text in double quotes with backslash escapes, for messages that show
// outside input ("unrecognized command %q").

#include <cstddef>
#include <string>
#include <string_view>

namespace zolt {

// Double quotes around `s`; `"` and `\` escaped; \a \b \f \n \r \t \v; \xNN for other
// control bytes, DEL and every byte that is not part of valid UTF-8; \uNNNN or \UNNNNNNNN
// for other non-printable characters; printable UTF-8 kept as it stands.
std::string quote(std::string_view s);

// Outside text for a log line: every character that is not printable escaped as quote()
// escapes it, without the quotes and with printable text (quotes, backslashes, UTF-8)
// left as it stands, so that no text can start a line of its own or reach a terminal as
// a control sequence. Text whose escaped form would pass `limit` bytes is cut there and
// ends in "...(N bytes)" with its full length.
inline constexpr std::size_t logTextLimit = 512;
std::string escapeText(std::string_view s, std::size_t limit = logTextLimit);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and its length,
// or {-1, 1} for an invalid or truncated sequence (overlong forms and surrogates included).
struct Rune {
    char32_t value;
    bool valid;
    std::size_t size;
};
Rune decodeRune(std::string_view s);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t r);

}  // namespace zolt
