#include "gui/fonts.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

namespace zolt {

namespace {

// On Windows the families Windows has, then the ones Wine brings (Tahoma, Courier New) where
// those are missing.
#ifdef _WIN32
const QStringList uiFamilies{"Segoe UI", "Tahoma"};
const QStringList logFamilies{"Consolas", "Courier New"};
#else
const QStringList uiFamilies{"Segoe UI"};
const QStringList logFamilies{"Consolas"};
#endif

QFont withFamilies(const QStringList& wanted, QFontDatabase::SystemFont fallback, int points) {
    QFont f = QFontDatabase::systemFont(fallback);
    QStringList families = wanted;
    for (const QString& fam : f.families())
        if (!families.contains(fam))
            families << fam;
    if (!families.contains(f.family()))
        families << f.family();
    f.setFamilies(families);
    f.setPointSize(points);
    return f;
}

}  // namespace

QFont uiFont(int points, bool bold) {
    QFont f = withFamilies(uiFamilies, QFontDatabase::GeneralFont, points);
    f.setBold(bold);
    return f;
}

QFont logFont(int points) {
    QFont f = withFamilies(logFamilies, QFontDatabase::FixedFont, points);
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    return f;
}

QFont iconFont(int points) {
    return withFamilies({"Segoe MDL2 Assets"}, QFontDatabase::GeneralFont, points);
}

bool hasIconFont() {
    return QFontDatabase::hasFamily("Segoe MDL2 Assets");
}

}  // namespace zolt
