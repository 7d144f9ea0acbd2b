/*
 * Builds each font from the system's own one, with the wanted family put in front and the system
 * families kept behind it as fallbacks. Qt tries the list in order, so a missing family does not
 * fail.
 */
#include "gui/fonts.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

namespace zolt {

namespace {

QFont withFamilies(const QString& wanted, QFontDatabase::SystemFont fallback, int points) {
    QFont f = QFontDatabase::systemFont(fallback);
    QStringList families{wanted};
    for (const QString& fam : f.families())
        if (fam != wanted)
            families << fam;
    // Keeps the system font's main family in the list when families() did not include it, without
    // listing it twice.
    if (!families.contains(f.family()))
        families << f.family();
    f.setFamilies(families);
    f.setPointSize(points);
    return f;
}

}  // namespace

QFont uiFont(int points, bool bold) {
    QFont f = withFamilies("Segoe UI", QFontDatabase::GeneralFont, points);
    f.setBold(bold);
    return f;
}

QFont logFont(int points) {
    QFont f = withFamilies("Consolas", QFontDatabase::FixedFont, points);
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    return f;
}

QFont iconFont(int points) {
    return withFamilies("Segoe MDL2 Assets", QFontDatabase::GeneralFont, points);
}

bool hasIconFont() {
    return QFontDatabase::hasFamily("Segoe MDL2 Assets");
}

}  // namespace zolt
