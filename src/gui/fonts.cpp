#include "gui/fonts.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#ifdef ZOLT_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace zolt {

namespace {

// On Windows the families Windows has; under Wine, which has none of them, the ones Wine
// offers: its own Tahoma and Courier New where they are installed, else the desktop fonts it
// takes from the system (DejaVu, Liberation). Without them Wine's font mapper picks the first
// family it knows, a serif.
#ifdef _WIN32
const QStringList uiFamilies{"Segoe UI", "Tahoma", "DejaVu Sans", "Liberation Sans"};
const QStringList logFamilies{"Consolas", "Courier New", "DejaVu Sans Mono", "Liberation Mono"};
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
