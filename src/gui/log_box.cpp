#include "gui/log_box.h"

#include <QPalette>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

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
    QScrollBar* vbar = box->verticalScrollBar();
    QScrollBar* hbar = box->horizontalScrollBar();
    // The view follows the newest line unless the user has scrolled back or selected text:
    // then the selection, the caret and the scroll position stay where the user put them.
    QTextCursor user = box->textCursor();
    bool follow = !user.hasSelection() && vbar->value() >= vbar->maximum();
    int anchor = user.anchor();
    int position = user.position();
    int top = vbar->value();
    int left = hbar->value();
    // characterCount includes the final paragraph separator, which is not text.
    if (doc->characterCount() - 1 > logBoxLimit) {
        QString whole = box->toPlainText();
        if (whole.size() > logBoxLimit / 2) {
            qsizetype cut = whole.size() / 2;
            // A line cut in two leaves its second half as a line of its own.
            top -= static_cast<int>(whole.left(cut).count('\n'));
            anchor -= static_cast<int>(cut);
            position -= static_cast<int>(cut);
            box->setPlainText(whole.mid(cut));
        }
    }
    QTextCursor end(doc);
    end.movePosition(QTextCursor::End);
    end.insertText(add);
    if (follow) {
        box->setTextCursor(end);
        box->ensureCursorVisible();
        return;
    }
    if (anchor >= 0 && position >= 0) {
        QTextCursor kept(doc);
        kept.setPosition(anchor);
        kept.setPosition(position, QTextCursor::KeepAnchor);
        box->setTextCursor(kept);
    } else {
        // The selected text was among the lines dropped.
        QTextCursor start(doc);
        box->setTextCursor(start);
    }
    vbar->setValue(std::max(0, top));
    hbar->setValue(left);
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
