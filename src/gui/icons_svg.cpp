// The pictures drawn from their SVG sources with Qt Svg.
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <initializer_list>

#include "gui/icons.h"

// The resource table lives in this static library; it is registered by hand.
static void initResources() {
    Q_INIT_RESOURCE(resources);
}

namespace zolt {

namespace {

QIcon drawn(const QString& path, std::initializer_list<int> sizes) {
    QSvgRenderer svg(path);
    QIcon icon;
    if (!svg.isValid())
        return icon;
    for (int size : sizes) {
        QPixmap pm(size, size);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        svg.render(&p);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

}  // namespace

void initIcons() {
    initResources();
}

QIcon appIcon() {
    return drawn(QStringLiteral(":/icons/app.svg"), {16, 24, 32, 48, 256});
}

QIcon gearIcon() {
    return drawn(QStringLiteral(":/icons/gear.svg"), {16, 20, 32});
}

}  // namespace zolt
