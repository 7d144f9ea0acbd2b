#include "panels/catalog_rows.h"

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QThreadPool>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <set>

#include "core/strings.h"
#include "panels/panel_fonts.h"

namespace zolt {

namespace {

// The length is passed explicitly because a string_view need not end in a null character.
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The picture of a row; a press of the left button chooses the panel.
class thumbView : public QLabel {
  public:
    thumbView(chooseHandler choose, std::string zip, QWidget* parent)
        : QLabel(parent), choose_(std::move(choose)), zip_(std::move(zip)) {
        setFixedSize(thumbWidth, thumbHeight);
        setAlignment(Qt::AlignCenter);
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton) {
            QLabel::mousePressEvent(e);
            return;
        }
        e->accept();
        if (choose_) {
            // An exception must not travel out through Qt's event dispatch, so a failing handler
            // ends here.
            try {
                choose_(zip_);
            } catch (...) {
            }
        }
    }

  private:
    chooseHandler choose_;
    std::string zip_;
};

// A one-line cell of fixed width: a text too long for it ends in an ellipsis, and the whole
// text is then its tool tip. `markup` turns the shown (plain) text into the label's text.
class cellLabel : public QLabel {
  public:
    cellLabel(QString full, int width, std::function<QString(const QString&)> markup,
              QWidget* parent)
        : QLabel(parent), full_(std::move(full)), markup_(std::move(markup)) {
        setFixedWidth(width);
        setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        refit();
    }

  protected:
    void changeEvent(QEvent* e) override {
        QLabel::changeEvent(e);
        if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange)
            refit();
    }
    void resizeEvent(QResizeEvent* e) override {
        QLabel::resizeEvent(e);
        refit();
    }

  private:
    void refit() {
        int room = std::max(0, width() - 2 * margin() - 2 * indent() - 2);
        QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, room);
        if (shown == shown_ && !text().isEmpty())
            return;
        shown_ = shown;
        setText(markup_ ? markup_(shown) : shown);
        setToolTip(shown == full_ ? QString() : plainToolTip(full_));
    }

    QString full_, shown_;
    std::function<QString(const QString&)> markup_;
};

QLabel* column(const std::string& text, int width, QWidget* parent) {
    auto* l = new cellLabel(qs(text), width, nullptr, parent);
    // Texts from the catalog are shown as they are, never as markup.
    l->setTextFormat(Qt::PlainText);
    return l;
}

QWidget* makeRow(const panelCard& card, int index, QWidget* parent, const chooseHandler& choose,
                 const voteHandler& vote, bool moderator, std::string_view self) {
    auto* row = new QWidget(parent);
    row->setObjectName("panelRow");
    row->setAutoFillBackground(true);
    QPalette pal = row->palette();
    pal.setColor(QPalette::Window, index % 2 == 0 ? evenRowColour : oddRowColour);
    row->setPalette(pal);
    row->setMinimumSize(rowWidth, rowHeight);
    // Two uploads of the same panel look alike; the zip name tells them apart.
    row->setToolTip(plainToolTip(qs(card.Zip)));
    auto* hl = new QHBoxLayout(row);
    hl->setContentsMargins(8, 6, 8, 6);
    hl->setSpacing(12);

    auto* thumb = new thumbView(choose, card.Zip, row);
    thumb->setObjectName("thumbnail");
    hl->addWidget(thumb);

    auto* link = new cellLabel(
        qs(card.Game), gameColumn,
        [](const QString& shown) {
            return qs("<A HREF=\"choose\">" + htmlText(shown.toStdString()) + "</A>");
        },
        row);
    link->setObjectName("gameLink");
    link->setTextFormat(Qt::RichText);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    QObject::connect(link, &QLabel::linkActivated, row, [choose, zip = card.Zip](const QString&) {
        if (choose) {
            try {
                choose(zip);
            } catch (...) {
            }
        }
    });
    hl->addWidget(link);

    hl->addWidget(column(card.Version, versionColumn, row));
    hl->addWidget(column(card.Panel, panelColumn, row));
    hl->addWidget(column(card.Author, authorColumn, row));
    hl->addWidget(column(card.SSL ? "SSL" : "no ssl", sslColumn, row));
    hl->addWidget(column(std::to_string(card.Downloads), downloadsColumn, row));
    hl->addWidget(column(panelStatusText(card), statusColumn, row));

    bool own = !self.empty() && equalFold(trimUnicodeSpace(card.Author), trimUnicodeSpace(self));
    bool reviewing = equalFoldAscii(card.Status, "reviewing");
    std::vector<std::pair<const char*, const char*>> buttons;
    if (own) {
        if (reviewing && moderator)
            buttons.push_back({"Elevate", "elevate"});
        buttons.push_back({"Update", "update"});
        buttons.push_back({"Withdraw", "withdraw"});
    } else if (reviewing && moderator) {
        buttons = {{"Elevate", "elevate"}, {"Delete", "delete"}};
    } else if (reviewing) {
        buttons = {{"Approve", "approve"}, {"Reject", "reject"}};
    } else if (!self.empty()) {
        buttons = {{"Report", "report"}};
    }
    {
        for (auto [text, word] : buttons) {
            auto* b = new QPushButton(text, row);
            // As narrow as the text allows: with the columns' fixed widths a row has little room
            // left at the dialog's usual width, and a wider button would overlap the status.
            b->setFixedWidth(b->fontMetrics().horizontalAdvance(b->text()) + 12);
            QObject::connect(b, &QPushButton::clicked, row,
                             [vote, zip = card.Zip, v = std::string(word)] {
                                 if (vote) {
                                     try {
                                         vote(zip, v);
                                     } catch (...) {
                                     }
                                 }
                             });
            hl->addWidget(b);
        }
    }
    hl->addStretch(1);
    return row;
}

// The scroll view's content: as tall as every row together, holding widgets only for the
// rows near the visible part. Scrolling moves this widget inside the viewport, so its move
// and resize events say when other rows come into view.
class rowsContent : public QWidget {
  public:
    rowsContent() {
        setObjectName("panelRowsContent");
        // Pictures are decoded off the UI thread: a large one takes a while.
        pool_.setMaxThreadCount(2);
    }
    ~rowsContent() override {
        bitmaps_ = nullptr;  // the list may already be gone
        pool_.clear();
        pool_.waitForDone();
    }

    void append(std::vector<panelCard> cards, bitmapList& bitmaps, const chooseHandler& choose,
                const voteHandler& vote, bool moderator, std::string_view self) {
        bitmaps_ = &bitmaps;
        choose_ = choose;
        vote_ = vote;
        moderator_ = moderator;
        self_ = std::string(self);
        if (cards_.empty())
            cards_ = std::move(cards);
        else
            std::move(cards.begin(), cards.end(), std::back_inserter(cards_));
        resizeToRows();
        refresh();
    }

    void clear(bitmapList& bitmaps) {
        // Decodes still running find their rows gone.
        for (auto it = built_.rbegin(); it != built_.rend(); ++it)
            delete it->second.row;
        built_.clear();
        decoding_.clear();
        queue_.clear();
        cards_.clear();
        cards_.shrink_to_fit();
        bitmaps.clear();
        resizeToRows();
    }

    void setFetcher(thumbFetcher fetch) { fetch_ = std::move(fetch); }
    std::size_t cards() const { return cards_.size(); }
    int built() const { return static_cast<int>(built_.size()); }
    int decoding() const { return static_cast<int>(decoding_.size()); }

  protected:
    void moveEvent(QMoveEvent* e) override {
        QWidget::moveEvent(e);
        refresh();
    }
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        for (auto& [i, r] : built_)
            r.row->setGeometry(0, top(i), width(), rowHeight);
        refresh();
    }
    void showEvent(QShowEvent* e) override {
        QWidget::showEvent(e);
        refresh();
    }

  private:
    struct builtRow {
        QWidget* row;
        std::uint64_t serial;  // names this row's decode
        qint64 pictureKey;     // 0 without a picture
    };

    static int top(std::size_t i) { return static_cast<int>(i) * (rowHeight + rowSpacing); }

    void resizeToRows() {
        int n = static_cast<int>(cards_.size());
        setMinimumSize(rowWidth, n == 0 ? 0 : n * (rowHeight + rowSpacing) - rowSpacing);
        updateGeometry();
        // The scroll view takes the new height now, not at its next layout.
        if (auto* scroll = scrollArea()) {
            QEvent request(QEvent::LayoutRequest);
            QCoreApplication::sendEvent(scroll, &request);
        }
    }

    QScrollArea* scrollArea() const {
        QWidget* viewport = parentWidget();
        return viewport ? qobject_cast<QScrollArea*>(viewport->parentWidget()) : nullptr;
    }

    // The rows from the screen above the view to the screen below it; at least two dozen,
    // so that a view not laid out yet still shows its first rows.
    std::pair<std::size_t, std::size_t> wanted() const {
        if (cards_.empty())
            return {0, 0};
        int view = parentWidget() ? parentWidget()->height() : 0;
        view = std::max(view, 8 * (rowHeight + rowSpacing));
        int from = std::max(0, -y() - view);
        int to = -y() + 2 * view;
        std::size_t first = static_cast<std::size_t>(from / (rowHeight + rowSpacing));
        std::size_t last =
            std::min(cards_.size(), static_cast<std::size_t>(to / (rowHeight + rowSpacing)) + 1);
        return {std::min(first, last), last};
    }

    void drop(std::map<std::size_t, builtRow>::iterator it) {
        if (bitmaps_ && it->second.pictureKey != 0)
            std::erase_if(*bitmaps_, [key = it->second.pictureKey](const QPixmap& p) {
                return p.cacheKey() == key;
            });
        decoding_.erase(it->second.serial);
        delete it->second.row;
        built_.erase(it);
    }

    // Queues the row's thumbnail for decoding; the picture is set on the UI thread if the row
    // still exists then.
    void decodeFor(std::size_t index, std::uint64_t serial) {
        if (cards_[index].Thumb.empty() && !(cards_[index].HasThumb && fetch_))
            return;
        decoding_.insert(serial);
        queue_.emplace_back(index, serial);
        pump();
    }

    // Starts queued decodes while fewer than two run. Rows that scrolled away meanwhile are
    // skipped, so a fast scroll through thousands of rows leaves no backlog of copies.
    void pump() {
        while (running_ < 2 && !queue_.empty()) {
            auto [index, serial] = queue_.front();
            queue_.pop_front();
            auto it = built_.find(index);
            if (it == built_.end() || it->second.serial != serial)
                continue;
            ++running_;
            auto bytes = std::make_shared<std::string>(cards_[index].Thumb);
            // A card without its picture has it fetched first, on the same thread.
            thumbFetcher fetch = bytes->empty() ? fetch_ : thumbFetcher();
            std::string zip = cards_[index].Zip;
            qreal ratio = devicePixelRatioF();
            QPointer<rowsContent> self(this);
            pool_.start([bytes, fetch, zip, ratio, self, index, serial] {
                if (fetch) {
                    try {
                        *bytes = fetch(zip);
                    } catch (...) {
                        bytes->clear();
                    }
                }
                QImage img = decodeThumbnailImage(*bytes, QSize(thumbWidth, thumbHeight), ratio);
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [self, index, serial, img = std::move(img),
                     fetched = fetch ? bytes : nullptr]() mutable {
                        if (self)
                            self->pictureReady(index, serial, std::move(img), fetched);
                    },
                    Qt::QueuedConnection);
            });
        }
    }

    void pictureReady(std::size_t index, std::uint64_t serial, QImage img,
                      const std::shared_ptr<std::string>& fetched) {
        --running_;
        // Kept with its card, so that the row is not fetched again when it comes back into
        // view; a card that never had one is not asked again either.
        auto it = built_.find(index);
        if (fetched && it != built_.end() && it->second.serial == serial) {
            cards_[index].Thumb = std::move(*fetched);
            if (cards_[index].Thumb.empty())
                cards_[index].HasThumb = false;
        }
        setPicture(index, serial, std::move(img));
        pump();
    }

    void setPicture(std::size_t index, std::uint64_t serial, QImage img) {
        auto it = built_.find(index);
        if (it == built_.end() || it->second.serial != serial)
            return;  // the row went in the meantime
        decoding_.erase(serial);
        if (img.isNull())
            return;
        QPixmap pm = QPixmap::fromImage(std::move(img));
        pm.setDevicePixelRatio(std::max<qreal>(1.0, devicePixelRatioF()));
        if (auto* thumb = it->second.row->findChild<QLabel*>("thumbnail"))
            thumb->setPixmap(pm);
        if (bitmaps_) {
            bitmaps_->push_back(pm);
            it->second.pictureKey = pm.cacheKey();
        }
    }

    void refresh() {
        if (refreshing_)
            return;
        refreshing_ = true;
        auto [first, last] = wanted();
        for (auto it = built_.begin(); it != built_.end();) {
            auto next = std::next(it);
            if (it->first < first || it->first >= last)
                drop(it);
            it = next;
        }
        for (std::size_t i = first; i < last; ++i) {
            if (built_.contains(i))
                continue;
            QWidget* row =
                makeRow(cards_[i], static_cast<int>(i), this, choose_, vote_, moderator_, self_);
            row->setGeometry(0, top(i), std::max(width(), rowWidth), rowHeight);
            row->show();
            std::uint64_t serial = ++serial_;
            built_.emplace(i, builtRow{row, serial, 0});
            decodeFor(i, serial);
        }
        refreshing_ = false;
    }

    std::vector<panelCard> cards_;
    std::map<std::size_t, builtRow> built_;
    std::set<std::uint64_t> decoding_;  // rows whose picture is queued or being decoded
    std::deque<std::pair<std::size_t, std::uint64_t>> queue_;
    int running_ = 0;
    std::uint64_t serial_ = 0;
    bitmapList* bitmaps_ = nullptr;
    chooseHandler choose_;
    voteHandler vote_;
    bool moderator_ = false;
    std::string self_;
    bool refreshing_ = false;
    thumbFetcher fetch_;
    QThreadPool pool_;
};

rowsContent* contentOf(QScrollArea* scroll) {
    return scroll ? dynamic_cast<rowsContent*>(scroll->widget()) : nullptr;
}

}  // namespace

QString plainToolTip(const QString& text) {
    // Escaped and marked as rich text, so that Qt never reads the text itself as markup.
    return "<p style='white-space:pre'>" + text.toHtmlEscaped() + "</p>";
}

QImage decodeThumbnailImage(std::string_view bytes, QSize box, qreal ratio) {
    if (bytes.empty() || box.isEmpty())
        return {};
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buf(&data);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf);
    QByteArray fmt = reader.format().toLower();
    if (fmt != "png" && fmt != "jpeg" && fmt != "jpg" && fmt != "gif")
        return {};
    // The header's size, before any pixel is decoded: a small file may claim a huge picture.
    QSize full = reader.size();
    if (full.isEmpty() || qint64(full.width()) * full.height() > thumbPixelCeiling)
        return {};
    ratio = std::max<qreal>(1.0, ratio);
    QSize logical = full.scaled(box, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    QSize device(std::max(1, qRound(logical.width() * ratio)),
                 std::max(1, qRound(logical.height() * ratio)));
    reader.setAllocationLimit(int(thumbPixelCeiling * 4 / (1024 * 1024)));
    reader.setScaledSize(device);
    reader.setQuality(100);      // smooth scaling where the format scales after decoding
    QImage img = reader.read();  // a GIF's first frame
    if (img.isNull())
        return {};
    if (img.size() != device)
        img = img.scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return img;
}

QPixmap decodeThumbnail(std::string_view bytes, QSize box, qreal ratio) {
    QImage img = decodeThumbnailImage(bytes, box, ratio);
    if (img.isNull())
        return {};
    QPixmap pm = QPixmap::fromImage(std::move(img));
    pm.setDevicePixelRatio(std::max<qreal>(1.0, ratio));
    return pm;
}

void preparePanelRows(QScrollArea* scroll) {
    if (scroll && !contentOf(scroll))
        scroll->setWidget(new rowsContent);
}

Status fillPanelRows(QScrollArea* scroll, std::vector<panelCard> cards, bitmapList& bitmaps,
                     const chooseHandler& choose, const voteHandler& vote, bool moderator,
                     std::string_view self) {
    if (!scroll)
        return fail("panels: no scroll view");
    try {
        preparePanelRows(scroll);
        contentOf(scroll)->append(std::move(cards), bitmaps, choose, vote, moderator, self);
    } catch (const std::exception& e) {
        return fail(std::string("panels: ") + e.what());
    }
    return {};
}

void setPanelThumbnailFetcher(QScrollArea* scroll, thumbFetcher fetch) {
    preparePanelRows(scroll);
    if (auto* content = contentOf(scroll))
        content->setFetcher(std::move(fetch));
}

void clearPanelRows(QScrollArea* scroll, bitmapList& bitmaps) {
    if (auto* content = contentOf(scroll))
        content->clear(bitmaps);
    bitmaps.clear();
}

std::size_t panelRowCount(QScrollArea* scroll) {
    auto* content = contentOf(scroll);
    return content ? content->cards() : 0;
}

int builtPanelRows(QScrollArea* scroll) {
    auto* content = contentOf(scroll);
    return content ? content->built() : 0;
}

int decodingThumbnails(QScrollArea* scroll) {
    auto* content = contentOf(scroll);
    return content ? content->decoding() : 0;
}

std::string panelStatusText(const panelCard& card) {
    if (!equalFoldAscii(card.Status, "reviewing"))
        return "Live";
    return std::to_string(card.Approvals) + "/5 approvals, " + std::to_string(card.Rejects) +
           "/10 rejects";
}

// Works in one pass, so the ampersand of an entity it has just added is not escaped again. The
// replaced characters are ASCII, which leaves multi-byte UTF-8 sequences whole.
std::string htmlText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

}  // namespace zolt
