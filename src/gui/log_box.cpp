#include "gui/log_box.h"

#include <QPalette>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include "gui/fonts.h"

namespace zolt {

void prepareLogBox(QPlainTextEdit* box) {
    if (!box)
        return;
    box->setReadOnly(true);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setUndoRedoEnabled(false);
    box->setFont(logFont(10));
    box->setMinimumSize(400, 280);
    box->setLineWrapMode(QPlainTextEdit::NoWrap);
    box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette pal = box->palette();
    pal.setColor(QPalette::Base, QColor(255, 255, 255));
    pal.setColor(QPalette::Text, QColor(0, 0, 0));
    box->setPalette(pal);
    box->setAutoFillBackground(true);
}

std::string normaliseLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;  // the LF that follows brings the CR back
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

void appendLog(QPlainTextEdit* box, std::string_view text) {
    if (!box)
        return;
    // The document keeps one separator per line end, so the CR LF pairs go in as plain
    // line breaks; the count below is the box's own count of characters.
    std::string norm = normaliseLineEnds(text);
    QString add;
    add.reserve(static_cast<qsizetype>(norm.size()));
    QString all = QString::fromUtf8(norm.data(), static_cast<qsizetype>(norm.size()));
    for (qsizetype i = 0; i < all.size(); ++i) {
        if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n')
            continue;
        add += all[i];
    }
    QTextDocument* doc = box->document();
    // characterCount includes the final paragraph separator, which is not text.
    if (doc->characterCount() - 1 > logBoxLimit) {
        QString whole = box->toPlainText();
        if (whole.size() > logBoxLimit / 2)
            box->setPlainText(whole.mid(whole.size() / 2));
    }
    QTextCursor c(doc);
    c.movePosition(QTextCursor::End);
    c.insertText(add);
    box->setTextCursor(c);
    box->ensureCursorVisible();
}

void appendLogLines(QPlainTextEdit* box, std::string_view text) {
    if (!box)
        return;
    while (!text.empty()) {
        int have = box->document()->characterCount() - 1;
        std::size_t room = have > logBoxLimit ? 0 : static_cast<std::size_t>(logBoxLimit - have);
        // Whole lines up to and including the one that takes the box past its limit.
        std::size_t end = 0;
        while (end < text.size()) {
            std::size_t nl = text.find('\n', end);
            end = nl == std::string_view::npos ? text.size() : nl + 1;
            if (end > room)
                break;
        }
        appendLog(box, text.substr(0, end));
        text.remove_prefix(end);
    }
}

}  // namespace zolt
