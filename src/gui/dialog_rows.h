#pragma once
// Pieces the account dialogs share: a labelled single-line field row and text colours.

#include <QColor>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <string>
#include <string_view>

namespace zolt {

inline const QColor errorColour(180, 0, 0);
inline const QColor hintColour(80, 80, 80);

// A row (zero margins, spacing 6) of a label of at least `labelWidth` and a field of at least
// `fieldWidth`, added to `parent`'s layout.
inline QLineEdit* addFieldRow(QWidget* parent, const QString& text, int labelWidth, int fieldWidth,
                              const QString& value = {}, bool masked = false) {
    auto* row = new QWidget(parent);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(6);
    auto* label = new QLabel(text, row);
    label->setMinimumWidth(labelWidth);
    l->addWidget(label);
    auto* field = new QLineEdit(value, row);
    field->setMinimumWidth(fieldWidth);
    if (masked)
        field->setEchoMode(QLineEdit::Password);
    label->setBuddy(field);
    l->addWidget(field, 1);
    parent->layout()->addWidget(row);
    return field;
}

inline void setTextColour(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    w->setPalette(pal);
}

inline QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

inline std::string text(const QLineEdit* e) {
    return e->text().toStdString();
}

}  // namespace zolt
