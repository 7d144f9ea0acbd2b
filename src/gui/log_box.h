#pragma once
// The live log at the bottom of the main window: read-only (selectable and copyable), fixed
// font, bounded in size.

#include <string>
#include <string_view>

class QPlainTextEdit;

namespace zolt {

// Past this many characters the older half of the box is dropped before the next append.
inline constexpr int logBoxLimit = 300000;

// Scroll bars, no wrapping, white background; the read-only box still selects and copies.
void prepareLogBox(QPlainTextEdit* box);

// Every CR LF becomes LF, then every LF becomes CR LF: a line already ending in CR LF is
// not doubled, a bare LF becomes CR LF.
std::string normaliseLineEnds(std::string_view text);

// Appends one piece of log text at the end and scrolls it into view, unless the user has
// scrolled back or selected text: then the view, the caret and the selection stay. UI thread
// only.
void appendLog(QPlainTextEdit* box, std::string_view text);

// Appends many lines that arrived together, in pieces that end where the box passes its
// limit, so the box is halved at the same line as with one append per line.
void appendLogLines(QPlainTextEdit* box, std::string_view text);

}  // namespace zolt
