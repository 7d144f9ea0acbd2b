// The rows of the community panels window built from cards: thumbnails in the three formats
// and broken ones, escaped game names, review texts and buttons, colours, the choose and vote
// handlers, and a refill that keeps nothing of the fill before it.

#include "panels/catalog_rows.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <filesystem>

#include "gui_fixture.h"

using namespace zolt;

namespace {

// Two frames, 40 x 20: red, then blue.
const unsigned char twoFrameGif[] = {
    0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x28, 0x00, 0x14, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45,
    0x54, 0x53, 0x43, 0x41, 0x50, 0x45, 0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x2c, 0x00,
    0x00, 0x00, 0x00, 0x28, 0x00, 0x14, 0x00, 0x00, 0x02, 0x1a, 0x84, 0x8f, 0xa9, 0xcb, 0xed, 0x0f,
    0xa3, 0x9c, 0xb4, 0xda, 0x8b, 0xb3, 0xde, 0xbc, 0xfb, 0x0f, 0x86, 0xe2, 0x48, 0x96, 0xe6, 0x89,
    0xa6, 0xea, 0x8a, 0x15, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
    0x00, 0x00, 0x28, 0x00, 0x14, 0x00, 0x80, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x02, 0x1a, 0x84,
    0x8f, 0xa9, 0xcb, 0xed, 0x0f, 0xa3, 0x9c, 0xb4, 0xda, 0x8b, 0xb3, 0xde, 0xbc, 0xfb, 0x0f, 0x86,
    0xe2, 0x48, 0x96, 0xe6, 0x89, 0xa6, 0xea, 0x8a, 0x15, 0x00, 0x3b};

// Gives the bytes of a picture file in one colour, as a card carries them in Thumb. The buffer
// writes straight into the byte array, so the array is complete once save returns.
std::string encoded(int w, int h, QColor colour, const char* format) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, format);
    return bytes.toStdString();
}

// The fixed author and panel name matter to the tests: "anna" decides whose card it is when a user
// name is passed to the fill, and the tags in the panel name show whether markup is obeyed.
panelCard card(std::string zip, std::string game, std::string status = "live",
               std::string thumb = {}) {
    panelCard c;
    c.Zip = std::move(zip);
    c.Game = std::move(game);
    c.Version = "1.0";
    c.Panel = "Panel <b>bold</b>";
    c.Author = "anna";
    c.Status = std::move(status);
    c.Thumb = std::move(thumb);
    return c;
}

// Finds rows by object name among the direct children of the scrolled widget. The small tests take
// index i as card i; with a large catalog only the built rows are here, so an index says nothing
// about the card.
QList<QWidget*> rowsOf(QScrollArea& s) {
    return s.widget()->findChildren<QWidget*>("panelRow", Qt::FindDirectChildrenOnly);
}

// Gives the plain cells only: the picture and the game link are labels with an object name and are
// left out. A shortened cell gives its shortened text.
QStringList texts(QWidget* row) {
    QStringList out;
    for (auto* l : row->findChildren<QLabel*>())
        if (l->objectName().isEmpty())
            out << l->text();
    return out;
}

QStringList buttons(QWidget* row) {
    QStringList out;
    for (auto* b : row->findChildren<QPushButton*>())
        out << b->text();
    return out;
}

// A row without a usable picture still has this label, with a null pixmap, so no check for a
// missing label is needed.
QPixmap thumbOf(QWidget* row) {
    return row->findChild<QLabel*>("thumbnail")->pixmap();
}

}  // namespace

// Qt Test runs each private slot as a test of its own. Each one makes its own scroll area and
// bitmap list, fills them with fillPanelRows and then looks the rows up by object name. The same
// bitmap list has to go to the fill and to clearPanelRows, since the rows' pictures are counted in
// it.
class CatalogRowsTest : public QObject {
    Q_OBJECT

  private slots:
    // Escaping treats its input as raw text, so an entity already there is escaped again: "&amp;"
    // becomes "&amp;amp;". The status is compared without regard to case but not trimmed:
    // "Reviewing" shows the vote counts, while "reviewing " with a space falls back to "Live", as
    // does every other status tried here.
    void htmlTextAndStatusText() {
        QCOMPARE(htmlText("Tom & Jerry <2> &amp;"),
                 std::string("Tom &amp; Jerry &lt;2&gt; &amp;amp;"));
        QCOMPARE(htmlText("plain é"), std::string("plain é"));
        panelCard c = card("z", "g", "Reviewing");
        c.Approvals = 3;
        c.Rejects = 1;
        QCOMPARE(panelStatusText(c), std::string("3/5 approvals, 1/10 rejects"));
        for (const char* other : {"live", "", "pending", "reviewing "})
            QCOMPARE(panelStatusText(card("z", "g", other)), std::string("Live"));
    }

    void rowsShowThumbnailsLinksColoursAndButtons() {
        QScrollArea scroll;
        scroll.setWidgetResizable(true);
        scroll.resize(1200, 500);
        bitmapList bitmaps;
        std::vector<std::string> chosen;
        std::vector<std::pair<std::string, std::string>> votes;
        std::vector<panelCard> cards{
            card("wide.zip", "Tom & Jerry <2>", "live", encoded(200, 50, Qt::green, "PNG")),
            card("tall.zip", "Jpeg game", "reviewing", encoded(30, 120, Qt::yellow, "JPEG")),
            card("anim.zip", "Gif game", "live",
                 std::string(reinterpret_cast<const char*>(twoFrameGif), sizeof twoFrameGif)),
            card("broken.zip", "Broken", "live", "\x89PNG\r\n\x1a\nnot really"),
            card("none.zip", "None", "live"),
        };
        cards[1].Approvals = 2;
        // The first handler gets the zip name of the chosen card, the second the zip name and the
        // vote. The last argument marks a moderator, who gets other buttons.
        auto filled = fillPanelRows(
            &scroll, cards, bitmaps, [&](const std::string& z) { chosen.push_back(z); },
            [&](const std::string& z, const std::string& v) { votes.emplace_back(z, v); }, false);
        QVERIFY(filled.has_value());
        scroll.show();
        auto rows = rowsOf(scroll);
        QCOMPARE(rows.size(), 5);
        // Pictures are decoded off the UI thread and arrive through its event loop.
        QTRY_COMPARE(decodingThumbnails(&scroll), 0);
        // Only the PNG, the JPEG and the GIF leave a bitmap; the broken picture and the empty one
        // add no entry.
        QCOMPARE(bitmaps.size(), std::size_t(3));

        // Pictures fit 72 x 56 and keep their proportions; the GIF shows its first frame.
        QCOMPARE(thumbOf(rows[0]).size(), QSize(72, 18));
        // The tighter side sets the scale: 30 x 120 is limited by its height, 56/120, and becomes
        // 14 x 56, while 200 x 50 is limited by its width, 72/200, and becomes 72 x 18.
        QCOMPARE(thumbOf(rows[1]).size(), QSize(14, 56));
        QImage first = thumbOf(rows[2]).toImage();
        // Small pictures are enlarged to the box as well: 40 x 20 grows by 1.8.
        QCOMPARE(first.size(), QSize(72, 36));
        // The centre pixel tells the frames apart, as the second frame is blue.
        QCOMPARE(QColor(first.pixel(36, 18)).red(), 255);
        QCOMPARE(QColor(first.pixel(36, 18)).blue(), 0);
        QVERIFY(thumbOf(rows[3]).isNull());
        QVERIFY(thumbOf(rows[4]).isNull());

        // The game name is escaped in the link's markup, so the user reads it as it is.
        auto* link = rows[0]->findChild<QLabel*>("gameLink");
        QCOMPARE(link->text(), QString("<A HREF=\"choose\">Tom &amp; Jerry &lt;2&gt;</A>"));
        QTextDocument doc;
        doc.setHtml(link->text());
        QCOMPARE(doc.toPlainText(), QString("Tom & Jerry <2>"));
        // Other texts are plain: markup in a panel name is not obeyed.
        QCOMPARE(texts(rows[0]),
                 (QStringList{"1.0", "Panel <b>bold</b>", "anna", "no ssl", "0", "Live"}));
        QCOMPARE(texts(rows[1]).last(), QString("2/5 approvals, 0/10 rejects"));
        for (auto* l : rows[0]->findChildren<QLabel*>())
            if (l->objectName().isEmpty())
                QCOMPARE(l->textFormat(), Qt::PlainText);

        // Rows alternate between white and a tint, starting with white at index 0.
        QCOMPARE(rows[0]->palette().color(QPalette::Window), QColor(255, 255, 255));
        QCOMPARE(rows[1]->palette().color(QPalette::Window), QColor(244, 247, 251));
        QCOMPARE(rows[2]->palette().color(QPalette::Window), QColor(255, 255, 255));
        QVERIFY(rows[0]->autoFillBackground());

        // No user name was passed to this fill: a live card then has no buttons, while one under
        // review can still be voted on.
        QCOMPARE(buttons(rows[0]), QStringList{});
        QCOMPARE(buttons(rows[1]), (QStringList{"Approve", "Reject"}));

        // The right button on a picture does nothing; the left one and the link choose.
        auto* thumb = rows[1]->findChild<QLabel*>("thumbnail");
        // Choosing happens on the press, so no release is sent.
        QTest::mousePress(thumb, Qt::RightButton);
        QVERIFY(chosen.empty());
        QTest::mousePress(thumb, Qt::LeftButton);
        // Emitting the label's signal stands in for a click on the link, which would need the
        // position of its text. It also shows that a row without a picture can be chosen.
        emit rows[4]->findChild<QLabel*>("gameLink")->linkActivated("choose");
        QCOMPARE(chosen, (std::vector<std::string>{"tall.zip", "none.zip"}));
        // Index 1 is Reject, by the button order checked above.
        QTest::mouseClick(rows[1]->findChildren<QPushButton*>()[1], Qt::LeftButton);
        QCOMPARE(votes.size(), std::size_t(1));
        QCOMPARE(votes[0], std::make_pair(std::string("tall.zip"), std::string("reject")));

        // A refill keeps nothing of the rows or bitmaps before it.
        QList<QPointer<QWidget>> old;
        for (auto* r : rows)
            old << r;
        clearPanelRows(&scroll, bitmaps);
        QVERIFY(bitmaps.empty());
        // A QPointer turns null when its widget is destroyed, so the old rows must be gone as soon
        // as clearPanelRows returns. Rows merely queued for deletion would fail here.
        for (auto& p : old)
            QVERIFY(p.isNull());
        QVERIFY(fillPanelRows(&scroll, {cards[3], cards[4]}, bitmaps, {}, {}, false).has_value());
        QCOMPARE(rowsOf(scroll).size(), 2);
        QCOMPARE(panelRowCount(&scroll), std::size_t(2));
        QTRY_COMPARE(decodingThumbnails(&scroll), 0);
        QVERIFY(bitmaps.empty());
        // Rows stand at the top, one under the other.
        QCOMPARE(rowsOf(scroll)[0]->geometry().top(), 0);
        // Rows are 72 pixels high with a gap of one pixel between them, so row i starts at i * 73.
        QCOMPARE(rowsOf(scroll)[1]->geometry().top(), 73);
    }

    void longCellsEndInAnEllipsisAndShowTheirTextInATip() {
        QScrollArea scroll;
        scroll.setWidgetResizable(true);
        scroll.resize(1200, 300);
        bitmapList bitmaps;
        panelCard c =
            card("steam-deck v2.zip", "A game whose name is much too long for its column");
        c.Version = "1.6.1170.0 (Steam, Windows 11)";
        QVERIFY(fillPanelRows(&scroll, {c}, bitmaps, {}, {}, false).has_value());
        scroll.show();
        QWidget* row = rowsOf(scroll)[0];
        // The row's own tip is the zip name, which no cell shows.
        QCOMPARE(row->toolTip(), plainToolTip("steam-deck v2.zip"));
        QTextDocument tip;
        // Reading the tip as HTML must give back the bare name, so whatever plainToolTip adds is
        // markup only.
        tip.setHtml(row->toolTip());
        QCOMPARE(tip.toPlainText(), QString("steam-deck v2.zip"));

        QLabel* version = nullptr;
        // The cell is searched for by its first characters, since its full text is no longer there
        // to compare with.
        for (auto* l : row->findChildren<QLabel*>())
            if (l->objectName().isEmpty() && l->text().startsWith("1.6"))
                version = l;
        QVERIFY(version);
        QVERIFY(version->text().endsWith(QChar(0x2026)));
        // The shortened text, ellipsis included, has to fit the width the layout gave the cell.
        QVERIFY(version->fontMetrics().horizontalAdvance(version->text()) <= version->width());
        QCOMPARE(version->toolTip(), plainToolTip("1.6.1170.0 (Steam, Windows 11)"));
        auto* link = row->findChild<QLabel*>("gameLink");
        QVERIFY(link->text().startsWith("<A HREF=\"choose\">A game"));
        // The ellipsis stands inside the link, before the closing tag: the name is shortened first
        // and the markup put around it, so no tag is cut.
        QVERIFY(link->text().endsWith(QString(QChar(0x2026)) + "</A>"));
        QCOMPARE(link->toolTip(),
                 plainToolTip("A game whose name is much too long for its column"));
        // Short texts stay whole and have no tip of their own.
        for (auto* l : row->findChildren<QLabel*>())
            if (l->text() == "anna")
                QCOMPARE(l->toolTip(), QString());
        // Saving does not create folders, so the folder has to exist first.
        std::filesystem::create_directories(ZOLT_SCREENSHOT_DIR);
        QVERIFY(row->grab().save(QString(ZOLT_SCREENSHOT_DIR) + "/catalog-row-elided.png"));
    }

    void aLargeCatalogBuildsOnlyTheRowsInView() {
        QScrollArea scroll;
        scroll.setWidgetResizable(true);
        scroll.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll.resize(1200, 500);
        // Which rows get built depends on the size of the view, so the window is on screen before
        // the fill.
        scroll.show();
        QVERIFY(QTest::qWaitForWindowExposed(&scroll));
        bitmapList bitmaps;
        std::string thumb = encoded(200, 100, Qt::red, "PNG");
        std::vector<panelCard> cards;
        constexpr int n = 10000;
        for (int i = 0; i < n; ++i)
            cards.push_back(
                card(fmt::format("p{}.zip", i), fmt::format("Game {}", i), "live", thumb));
        // The cards are moved into the fill, so the checks below count with n.
        QVERIFY(fillPanelRows(&scroll, std::move(cards), bitmaps, {}, {}, false).has_value());
        QCOMPARE(panelRowCount(&scroll), std::size_t(n));
        // 10000 rows at 73 pixels, less the gap that the last row does not need: 729999.
        QTRY_COMPARE(scroll.widget()->height(), n * 73 - 1);
        int built = builtPanelRows(&scroll);
        // A view 500 pixels high shows about seven rows. The limit of 100 leaves room for rows
        // built beyond its edges, yet fails if the number grows with the catalog.
        QVERIFY2(built > 0 && built < 100, qPrintable(QString::number(built)));
        QTRY_COMPARE(decodingThumbnails(&scroll), 0);
        // Every card here has a valid picture, so bitmaps and built rows must be equal in number
        // once decoding has ended.
        QCOMPARE(bitmaps.size(), std::size_t(built));
        QCOMPARE(rowsOf(scroll).size(), built);

        // Scrolled through quickly, then to the end: the last rows exist, in place and in their
        // colours, with their pictures; the first ones and theirs are gone.
        QScrollBar* bar = scroll.verticalScrollBar();
        // Each step is about 18000 pixels, some 250 rows, far more than one view. Rows are
        // therefore dropped soon after they are built, possibly with their pictures still being
        // decoded.
        for (int v = 0; v < bar->maximum(); v += bar->maximum() / 40)
            bar->setValue(v);
        // The loop stops short of the maximum, so the end is set by itself.
        bar->setValue(bar->maximum());
        QWidget* last = nullptr;
        QWidget* first = nullptr;
        for (auto* r : rowsOf(scroll)) {
            QString t = r->findChild<QLabel*>("gameLink")->text();
            // The angle brackets of the link tags make this match the whole name; without them
            // "Game 0" could not be told from a longer name that starts the same way.
            if (t.contains(">Game 9999<"))
                last = r;
            if (t.contains(">Game 0<"))
                first = r;
        }
        QVERIFY(last && !first);
        QCOMPARE(last->geometry().top(), (n - 1) * 73);
        // 9999 is odd, hence the tint: the colour follows the card's index, not the row's place
        // among those built.
        QCOMPARE(last->palette().color(QPalette::Window), QColor(244, 247, 251));
        QTRY_COMPARE(decodingThumbnails(&scroll), 0);
        QCOMPARE(last->findChild<QLabel*>("thumbnail")->pixmap().size(), QSize(72, 36));
        QVERIFY(builtPanelRows(&scroll) < 100);
        // Pictures of rows that scrolled away must have left the list, or it would now hold more
        // entries than there are rows.
        QCOMPARE(bitmaps.size(), std::size_t(builtPanelRows(&scroll)));

        clearPanelRows(&scroll, bitmaps);
        QCOMPARE(panelRowCount(&scroll), std::size_t(0));
        QCOMPARE(rowsOf(scroll).size(), 0);
    }

    void thumbnailsAreDecodedAtTheSizeShown() {
        // One bit per pixel: large pictures in small files, as a hostile header would claim.
        auto mono = [](int w, int h) {
            QImage img(w, h, QImage::Format_Mono);
            img.fill(1);
            QByteArray bytes;
            QBuffer buf(&bytes);
            buf.open(QIODevice::WriteOnly);
            img.save(&buf, "PNG");
            return bytes.toStdString();
        };
        // 12 million pixels are still accepted; 72/4000 makes the height 54.
        QPixmap big = decodeThumbnail(mono(4000, 3000));
        QCOMPARE(big.size(), QSize(72, 54));
        QPixmap sharp = decodeThumbnail(mono(4000, 3000), QSize(72, 56), 2.0);
        // A pixel ratio of 2 doubles the box to 144 x 112, and the picture fills its width at 144
        // x 108. The pixmap carries the ratio, so it still takes up 72 x 54 on screen.
        QCOMPARE(sharp.size(), QSize(144, 108));
        QCOMPARE(sharp.devicePixelRatio(), 2.0);
        // 25 million pixels, though the file itself is small.
        QVERIFY(decodeThumbnail(mono(5000, 5000)).isNull());  // past the pixel ceiling
        QCOMPARE(decodeThumbnail(encoded(10, 5, Qt::blue, "JPEG")).size(), QSize(72, 36));
        // Qt can write this format, but thumbnails are taken as PNG, JPEG or GIF only.
        QVERIFY(decodeThumbnail(encoded(10, 5, Qt::blue, "BMP")).isNull());
    }

    void noVotesOnOnesOwnPanels() {
        QScrollArea scroll;
        bitmapList bitmaps;
        panelCard mine = card("mine.zip", "Mine", "reviewing");
        // Author and user are compared without outer spaces and without regard to case, so " Anna
        // " and "ANNA" are the same person.
        mine.Author = " Anna ";
        QVERIFY(fillPanelRows(&scroll, {mine, card("theirs.zip", "Theirs", "reviewing")}, bitmaps,
                              {}, {}, false, "ANNA")
                    .has_value());
        QCOMPARE(buttons(rowsOf(scroll)[0]), (QStringList{"Update", "Withdraw"}));
        clearPanelRows(&scroll, bitmaps);
        panelCard other = card("theirs.zip", "Theirs", "reviewing");
        other.Author = "bob";
        QVERIFY(fillPanelRows(&scroll, {other}, bitmaps, {}, {}, false, "anna").has_value());
        QCOMPARE(buttons(rowsOf(scroll)[0]), (QStringList{"Approve", "Reject"}));
        // Moderators still elevate their own.
        clearPanelRows(&scroll, bitmaps);
        QVERIFY(fillPanelRows(&scroll, {mine}, bitmaps, {}, {}, true, "anna").has_value());
        // On a moderator's own card Elevate comes before the author's buttons, and Withdraw takes
        // the place of the Delete that moderators get on other cards.
        QCOMPARE(buttons(rowsOf(scroll)[0]), (QStringList{"Elevate", "Update", "Withdraw"}));
        // Live: one's own are updated or withdrawn, others' reported (when signed in).
        clearPanelRows(&scroll, bitmaps);
        panelCard live = card("live.zip", "Live");
        live.Author = "anna";
        panelCard theirs = card("other.zip", "Other");
        theirs.Author = "bob";
        std::vector<std::string> seen;
        QVERIFY(
            fillPanelRows(
                &scroll, {live, theirs}, bitmaps, {},
                [&](const std::string& z, const std::string& v) { seen.push_back(z + " " + v); },
                false, "anna")
                .has_value());
        QCOMPARE(buttons(rowsOf(scroll)[0]), (QStringList{"Update", "Withdraw"}));
        QCOMPARE(buttons(rowsOf(scroll)[1]), QStringList{"Report"});
        // Clicks every button in row order. The handler only records its call, so the rows stay in
        // place while the loop walks over them.
        for (QWidget* row : rowsOf(scroll))
            for (auto* b : row->findChildren<QPushButton*>())
                QTest::mouseClick(b, Qt::LeftButton);
        // The handler gets the button's word in lower case after the card's zip name.
        QCOMPARE(seen, (std::vector<std::string>{"live.zip update", "live.zip withdraw",
                                                 "other.zip report"}));
        clearPanelRows(&scroll, bitmaps);
        // An empty user name means signed out, so nobody can report the card.
        QVERIFY(fillPanelRows(&scroll, {theirs}, bitmaps, {}, {}, false, "").has_value());
        QCOMPARE(buttons(rowsOf(scroll)[0]), QStringList{});
    }

    // No user name is passed, so no card counts as the moderator's own. Elevate and Delete replace
    // Approve and Reject on the card under review, whose status is again matched without regard to
    // case; the live card gets no buttons, even for a moderator.
    void moderatorsElevateAndDelete() {
        QScrollArea scroll;
        bitmapList bitmaps;
        std::vector<std::string> seen;
        QVERIFY(
            fillPanelRows(
                &scroll, {card("r.zip", "R", "REVIEWING"), card("l.zip", "L")}, bitmaps, {},
                [&](const std::string& z, const std::string& v) { seen.push_back(z + " " + v); },
                true)
                .has_value());
        auto rows = rowsOf(scroll);
        QCOMPARE(buttons(rows[0]), (QStringList{"Elevate", "Delete"}));
        QCOMPARE(buttons(rows[1]), QStringList{});
        for (auto* b : rows[0]->findChildren<QPushButton*>())
            QTest::mouseClick(b, Qt::LeftButton);
        QCOMPARE(seen, (std::vector<std::string>{"r.zip elevate", "r.zip delete"}));
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included here, after the class.
ZOLT_QTEST_MAIN(CatalogRowsTest)
#include "catalog_rows_test.moc"
