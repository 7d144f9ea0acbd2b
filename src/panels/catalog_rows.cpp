/*
 * Turns catalog cards into the striped rows of a scroll area and takes them away again.
 * fillPanelRows finds or builds the content's vertical layout, decodes each card's thumbnail,
 * makes the row and inserts it above a trailing stretch. clearPanelRows deletes the row widgets
 * but keeps that layout, so the next fill can use it. Clicks do no work here: the picture, the
 * game link and the vote buttons pass the card's zip name to the caller's handlers.
 */
#include "panels/catalog_rows.h"

#include <QBuffer>
#include <QByteArray>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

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

    // Scaled to fit inside the view, keeping its proportions.
    void setPicture(const QPixmap& pm) {
        // A 200x100 picture becomes 72x36: the width reaches its limit first, and the 56 pixel
        // height is not filled. The label's centred alignment splits the rest.
        setPixmap(pm.scaled(size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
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

QLabel* column(const std::string& text, int width, QWidget* parent) {
    auto* l = new QLabel(qs(text), parent);
    // Texts from the catalog are shown as they are, never as markup.
    l->setTextFormat(Qt::PlainText);
    l->setFixedWidth(width);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

// Returns the layout that holds the rows, creating the content widget and the layout if the scroll
// area has none yet. The last item is a stretch, and fillPanelRows counts on it when it works out
// where to insert.
QVBoxLayout* contentLayout(QScrollArea* scroll) {
    QWidget* content = scroll->widget();
    if (!content) {
        content = new QWidget;
        scroll->setWidget(content);
    }
    auto* box = qobject_cast<QVBoxLayout*>(content->layout());
    if (!box) {
        box = new QVBoxLayout(content);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(1);
        box->addStretch(1);  // rows stand at the top
    }
    return box;
}

// Builds one complete row. The parent owns it from the first line, so clearPanelRows also finds a
// row whose construction was cut short by an exception. The handlers and the zip name are copied
// into the row's widgets and connections, so the card need not outlive the call.
QWidget* makeRow(const panelCard& card, int index, QWidget* parent, const chooseHandler& choose,
                 const voteHandler& vote, bool moderator, const QPixmap& picture) {
    auto* row = new QWidget(parent);
    row->setObjectName("panelRow");
    row->setAutoFillBackground(true);
    QPalette pal = row->palette();
    pal.setColor(QPalette::Window, index % 2 == 0 ? evenRowColour : oddRowColour);
    row->setPalette(pal);
    // Margins, the seven fixed columns and the six gaps between them take 16 + 914 + 72 = 1002
    // pixels; 1120 leaves 118 for the two vote buttons and their gaps.
    row->setMinimumSize(1120, 72);
    auto* hl = new QHBoxLayout(row);
    hl->setContentsMargins(8, 6, 8, 6);
    hl->setSpacing(12);

    auto* thumb = new thumbView(choose, card.Zip, row);
    thumb->setObjectName("thumbnail");
    if (!picture.isNull())
        thumb->setPicture(picture);
    hl->addWidget(thumb);

    auto* link = new QLabel(row);
    link->setObjectName("gameLink");
    link->setTextFormat(Qt::RichText);
    // Rich text is parsed as HTML, so the game name is escaped first. The link target is a fixed
    // word that the slot ignores; the zip name comes from the capture.
    link->setText(qs("<A HREF=\"choose\">" + htmlText(card.Game) + "</A>"));
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    link->setFixedWidth(gameColumn);
    link->setWordWrap(true);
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
    hl->addWidget(column(panelStatusText(card), statusColumn, row));

    // The first text of a pair is the label, the second the word sent as the vote. Moderators get
    // a different pair, not extra buttons, so a row has two buttons or none.
    if (equalFoldAscii(card.Status, "reviewing")) {
        std::pair<const char*, const char*> buttons[2] = {{"Approve", "approve"},
                                                          {"Reject", "reject"}};
        if (moderator) {
            buttons[0] = {"Elevate", "elevate"};
            buttons[1] = {"Delete", "delete"};
        }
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

}  // namespace

// Gives a null picture for empty bytes, for a format outside the accepted ones and for data that
// fails to decode. Callers need only test isNull, and the row then keeps an empty thumbnail area.
QPixmap decodeThumbnail(std::string_view bytes) {
    if (bytes.empty())
        return {};
    QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buf(&data);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf);
    // The reader was given no file name or format, so this is detected from the bytes themselves,
    // before any pixels are decoded.
    QByteArray fmt = reader.format().toLower();
    if (fmt != "png" && fmt != "jpeg" && fmt != "jpg" && fmt != "gif")
        return {};
    QImage img = reader.read();  // a GIF's first frame
    if (img.isNull())
        return {};
    QPixmap pm = QPixmap::fromImage(img);
    pm.setDevicePixelRatio(1.0);
    return pm;
}

// Adds to what is already there, so the caller clears first when it wants a fresh list. Row
// colours follow the index within this call and start again with the even colour.
Status fillPanelRows(QScrollArea* scroll, const std::vector<panelCard>& cards, bitmapList& bitmaps,
                     const chooseHandler& choose, const voteHandler& vote, bool moderator) {
    if (!scroll)
        return fail("panels: no scroll view");
    scroll->setUpdatesEnabled(false);
    QVBoxLayout* box = nullptr;
    Status result;
    try {
        box = contentLayout(scroll);
        // Switched off so that the layout is not recomputed for each inserted row; it is done once
        // after the loop.
        box->setEnabled(false);
        QWidget* content = scroll->widget();
        for (std::size_t i = 0; i < cards.size(); ++i) {
            QPixmap picture = decodeThumbnail(cards[i].Thumb);
            if (!picture.isNull())
                bitmaps.push_back(picture);
            QWidget* row =
                makeRow(cards[i], static_cast<int>(i), content, choose, vote, moderator, picture);
            // The last item is the stretch, so count() - 1 is the place just above it. With two
            // rows present the count is 3, and the new row goes in at index 2.
            box->insertWidget(box->count() - 1, row);
        }
    } catch (const std::exception& e) {
        result = fail(std::string("panels: ") + e.what());
    }
    // Runs after a failure too, so the rows made before it are laid out and painting is switched
    // on again.
    if (box) {
        box->setEnabled(true);
        box->invalidate();
        box->activate();
    }
    scroll->setUpdatesEnabled(true);
    scroll->update();
    return result;
}

// Deleting a widget also takes it out of its layout, while the stretch, which is no widget, stays
// for the next fill. The thumbnails are released even when there is no scroll area.
void clearPanelRows(QScrollArea* scroll, bitmapList& bitmaps) {
    if (scroll && scroll->widget()) {
        QWidget* content = scroll->widget();
        // Direct children are the rows themselves; their labels and buttons go with them. The list
        // is a separate copy, so deleting does not disturb the loop.
        const auto children = content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            delete *it;
    }
    bitmaps.clear();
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
