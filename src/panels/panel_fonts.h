#pragma once
// The fonts of the panel windows: "Segoe UI" first, then the system's general font, so a
// missing family falls back without changing the point size.

#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace zolt {

inline QFont panelFont(int points, bool bold = false) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
#ifdef _WIN32
    // Under Wine, which has no Segoe UI, the desktop fonts it takes from the system.
    QStringList families{QStringLiteral("Segoe UI"), QStringLiteral("Tahoma"),
                         QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")};
#else
    QStringList families{QStringLiteral("Segoe UI")};
#endif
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
