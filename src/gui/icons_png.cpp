// The pictures as PNGs the build drew from the same SVG sources (no Qt Svg needed).
#include <QPixmap>

#include <initializer_list>

#include "gui/icons.h"

static void initResources() {
    Q_INIT_RESOURCE(resources);
}

namespace zolt {

namespace {

QIcon loaded(const char* name, std::initializer_list<int> sizes) {
    QIcon icon;
    for (int size : sizes) {
        QPixmap pm(QStringLiteral(":/icons/%1-%2.png").arg(QLatin1String(name)).arg(size));
        if (!pm.isNull())
            icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace

void initIcons() {
    initResources();
}

QIcon appIcon() {
    return loaded("app", {16, 24, 32, 48, 256});
}

QIcon gearIcon() {
    return loaded("gear", {16, 20, 32});
}

}  // namespace zolt
