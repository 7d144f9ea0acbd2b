#pragma once
// The fonts of the panel windows: "Segoe UI" first, then the system's general font, so a
// missing family falls back without changing the point size.

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace zolt {

inline QFont panelFont(int points, bool bold = false) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    QStringList families{QStringLiteral("Segoe UI")};
    for (const QString& fam : f.families())
        if (!families.contains(fam))
            families << fam;
    if (!families.contains(f.family()))
        families << f.family();
    f.setFamilies(families);
    f.setPointSize(points);
    f.setBold(bold);
    return f;
}

}  // namespace zolt
