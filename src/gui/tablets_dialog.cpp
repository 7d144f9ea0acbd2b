#include "gui/tablets_dialog.h"

#include <QBoxLayout>
#include <QDateTime>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <memory>
#include <vector>

#include "agent/runtime.h"
#include "core/log.h"
#include "gui/fonts.h"
#include "gui/main_window.h"
#include "pairing/pairing.h"

namespace zolt {

namespace {

constexpr const char* hubName = "zoltTabletsHub";

// What the window keeps of the tablets pieces: a child object found by its name.
class TabletsHub : public QObject {
  public:
    using QObject::QObject;
    QPointer<QPushButton> button;
    QPointer<QLabel> note;
    QPointer<QDialog> dialog;
    std::function<void()> refreshDialog;
};

TabletsHub* hubOf(MainWindow& w) {
    return static_cast<TabletsHub*>(w.findChild<QObject*>(hubName, Qt::FindDirectChildrenOnly));
}

std::shared_ptr<Pairing> pairingOf(MainWindow& w) {
    const auto& rt = w.state()->rt;
    if (!rt || !rt->pairing() || !rt->pairing()->enabled())
        return nullptr;
    return rt->pairing();
}

QString when(std::int64_t seconds) {
    if (seconds <= 0)
        return QStringLiteral("never");
    return QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

}  // namespace

std::string linkForTablet(const runtime* rt, const std::string& link) {
    if (!rt || !rt->pairing())
        return link;
    return rt->pairing()->pairingLink(link);
}

void renewPairingCode(const runtime* rt) {
    if (rt && rt->pairing() && rt->pairing()->enabled())
        rt->pairing()->renewCode();
}

void installTablets(MainWindow& w) {
    if (hubOf(w))
        return;
    auto* hub = new TabletsHub(&w);
    hub->setObjectName(hubName);
    std::shared_ptr<Pairing> pairing = pairingOf(w);
    if (!pairing)
        return;  // pairing off: nothing to list

    auto* rowWidget = new QWidget(&w);
    auto* row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    hub->button = new QPushButton(QStringLiteral("Paired tablets"), rowWidget);
    hub->button->setToolTip(
        QStringLiteral("The tablets that may press keys on this PC. A tablet pairs by scanning "
                       "the QR code."));
    row->addWidget(hub->button);
    hub->note = new QLabel(rowWidget);
    hub->note->setStyleSheet(QStringLiteral("color: rgb(180, 0, 0);"));
    hub->note->hide();
    row->addWidget(hub->note);
    row->addStretch(1);
    if (auto* main = qobject_cast<QBoxLayout*>(w.layout())) {
        int at = w.linkRow ? main->indexOf(w.linkRow) : -1;
        main->insertWidget(at >= 0 ? at + 1 : main->count(), rowWidget);
    }
    QObject::connect(hub->button, &QPushButton::clicked, &w, [&w] { showTablets(w); });
    // A code that has run out its life unused gives way to a new one in the link box.
    auto* renew = new QTimer(hub);
    QObject::connect(renew, &QTimer::timeout, &w, [&w, pairing] {
        if (pairing->codeExpired())
            w.refreshLink();
    });
    renew->start(5000);

    std::weak_ptr<WindowState> weak = w.state();
    QPointer<MainWindow> win(&w);
    pairing->setOnCodeUsed([weak, win] {
        if (auto st = weak.lock())
            st->postToUI([win] {
                if (win)
                    win->refreshLink();
            });
    });
    pairing->setOnListChanged([weak, hub = QPointer<TabletsHub>(hub)] {
        if (auto st = weak.lock())
            st->postToUI([hub] {
                if (hub && hub->refreshDialog)
                    hub->refreshDialog();
            });
    });
    pairing->setOnRefused([weak, note = hub->note](const std::string& address) {
        if (auto st = weak.lock())
            st->postToUI([note, address] {
                if (!note)
                    return;
                note->setText(QString::fromStdString(
                    "A tablet that is not paired (" + address +
                    ") tried to press a key. To pair it, scan the QR code with it."));
                note->show();
            });
    });
}

TabletsRow tabletsRow(MainWindow& w) {
    TabletsHub* hub = hubOf(w);
    if (!hub)
        return {};
    return {hub->button, hub->note};
}

QDialog* openTabletsDialog(MainWindow& w) {
    TabletsHub* hub = hubOf(w);
    return hub ? hub->dialog.data() : nullptr;
}

void showTablets(MainWindow& w) {
    TabletsHub* hub = hubOf(w);
    std::shared_ptr<Pairing> pairing = pairingOf(w);
    if (!hub || !pairing)
        return;

    QDialog dlg(&w);
    dlg.setWindowTitle(QStringLiteral("Paired tablets"));
    auto* lay = new QVBoxLayout(&dlg);
    lay->setContentsMargins(16, 14, 16, 14);
    lay->setSpacing(10);
    auto* intro = new QLabel(
        QStringLiteral("These tablets may press keys on this PC. A forgotten tablet is refused "
                       "from its next tap on; it pairs again by scanning the QR code."),
        &dlg);
    intro->setWordWrap(true);
    lay->addWidget(intro);
    auto* empty = new QLabel(QStringLiteral("No tablet is paired yet."), &dlg);
    lay->addWidget(empty);
    auto* table = new QTableWidget(0, 4, &dlg);
    table->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Address"),
                                      QStringLiteral("Paired at"), QStringLiteral("Last command")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->setMinimumSize(560, 180);
    lay->addWidget(table);
    auto* buttons = new QHBoxLayout;
    auto* forget = new QPushButton(QStringLiteral("Forget"), &dlg);
    auto* forgetAll = new QPushButton(QStringLiteral("Forget all"), &dlg);
    auto* close = new QPushButton(QStringLiteral("Close"), &dlg);
    buttons->addWidget(forget);
    buttons->addWidget(forgetAll);
    buttons->addStretch(1);
    buttons->addWidget(close);
    lay->addLayout(buttons);

    auto fill = [table, empty, forget, forgetAll, pairing] {
        std::vector<PairedTablet> list = pairing->tablets();
        table->setRowCount(static_cast<int>(list.size()));
        for (int r = 0; r < static_cast<int>(list.size()); ++r) {
            const PairedTablet& t = list[static_cast<std::size_t>(r)];
            auto* name = new QTableWidgetItem(QString::fromStdString(t.name));
            name->setData(Qt::UserRole, QString::fromStdString(t.id));
            table->setItem(r, 0, name);
            table->setItem(r, 1,
                           new QTableWidgetItem(QString::fromStdString(
                               t.address.empty() ? std::string("unknown") : t.address)));
            table->setItem(r, 2, new QTableWidgetItem(when(t.pairedAt)));
            table->setItem(r, 3, new QTableWidgetItem(when(t.lastCommand)));
        }
        table->resizeColumnsToContents();
        empty->setVisible(list.empty());
        forgetAll->setEnabled(!list.empty());
        forget->setEnabled(!table->selectedItems().isEmpty());
    };
    fill();
    QObject::connect(table, &QTableWidget::itemSelectionChanged, &dlg,
                     [table, forget] { forget->setEnabled(!table->selectedItems().isEmpty()); });
    // The file is written on a background task; the in-memory list changes at once, so the
    // tablet's next command is refused whatever the disk does.
    QObject::connect(forget, &QPushButton::clicked, &dlg, [&w, table, pairing] {
        QList<QTableWidgetItem*> sel = table->selectedItems();
        if (sel.isEmpty())
            return;
        std::string id =
            table->item(sel.front()->row(), 0)->data(Qt::UserRole).toString().toStdString();
        w.runTask([pairing, id] {
            if (auto st = pairing->forget(id); !st)
                logf("could not forget the tablet: {}", st.error().message);
        });
    });
    QObject::connect(forgetAll, &QPushButton::clicked, &dlg, [&w, pairing] {
        w.runTask([pairing] {
            if (auto st = pairing->forgetAll(); !st)
                logf("could not forget the tablets: {}", st.error().message);
        });
    });
    QObject::connect(close, &QPushButton::clicked, &dlg, &QDialog::reject);

    hub->dialog = &dlg;
    hub->refreshDialog = fill;
    if (hub->note)
        hub->note->hide();
    dlg.exec();
    hub->refreshDialog = nullptr;
    hub->dialog = nullptr;
}

}  // namespace zolt
