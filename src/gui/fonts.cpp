#include "gui/fonts.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#ifdef ZOLT_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace zolt {

namespace {

QFont withFamilies(const QString& wanted, QFontDatabase::SystemFont fallback, int points) {
    QFont f = QFontDatabase::systemFont(fallback);
    QStringList families{wanted};
    for (const QString& fam : f.families())
        if (fam != wanted)
            families << fam;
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

std::jthread warmUpFontConfiguration() {
#ifdef ZOLT_HAVE_FONTCONFIG
    // Qt's font database reads the same default configuration; fontconfig makes it once,
    // whichever thread asks first, and hands it to both.
    return std::jthread([] { FcInit(); });
#else
    return {};
#endif
}

}  // namespace zolt
