#pragma once
// The rows of the community panels window: one per catalog card, with its thumbnail, the game
// name as a link, its details, its review state and, under review, two vote buttons. UI
// thread only.
//
// The scroll view's content is as tall as all rows together, but only the rows in view (and a
// screen's worth above and below) exist as widgets: they are made as they scroll into view,
// with their thumbnails decoded then, and removed once they are far out of it, so that a
// catalog of thousands of panels opens at once and holds only a few pictures. Thumbnails are
// decoded on a small thread pool of the rows' own and set when ready.

#include <QColor>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "panels/catalog.h"

class QScrollArea;

namespace zolt {

// Column widths shared by the header band and the rows (pixels at 96 DPI).
inline constexpr int thumbWidth = 72;
inline constexpr int thumbHeight = 56;
inline constexpr int gameColumn = 160;
inline constexpr int versionColumn = 104;
inline constexpr int panelColumn = 160;
inline constexpr int authorColumn = 112;
inline constexpr int sslColumn = 56;
inline constexpr int downloadsColumn = 88;
inline constexpr int statusColumn = 176;

inline constexpr int rowHeight = 72;
inline constexpr int rowSpacing = 1;
inline constexpr int rowWidth = 1120;
// Pictures whose header claims more pixels than this are not decoded at all.
inline constexpr qint64 thumbPixelCeiling = 4096LL * 4096;

inline const QColor evenRowColour{255, 255, 255};
inline const QColor oddRowColour{244, 247, 251};

// The thumbnails currently shown; released when the rows are cleared.
using bitmapList = std::vector<QPixmap>;

using chooseHandler = std::function<void(const std::string& zip)>;
// A row's buttons: the review votes ("approve", "reject", "elevate", "delete"), and
// "update", "withdraw" (the author's own panels) and "report" (live panels of others, for a
// signed-in account).
using voteHandler = std::function<void(const std::string& zip, const std::string& vote)>;
// Fetches the thumbnail of a card whose HasThumb is set (off the UI thread).
using thumbFetcher = std::function<std::string(const std::string& zip)>;

// Gives the scroll view the content that holds the rows (done by the fill when needed).
void preparePanelRows(QScrollArea* scroll);

// Appends one row per card to the scroll view's content, in card order. `self` is the
// signed-in account: its own panels offer Update and Withdraw instead of Approve or Reject
// (a moderator keeps Elevate on their own panel under review), and others' live panels
// offer Report. A row that
// cannot be made stops the fill; the rows made so far stay. The bitmap list holds the
// pictures of the rows that exist; it must outlive the scroll view or be cleared with it.
Status fillPanelRows(QScrollArea* scroll, std::vector<panelCard> cards, bitmapList& bitmaps,
                     const chooseHandler& choose, const voteHandler& vote, bool moderator,
                     std::string_view self = {});

// The cards the rows stand for, the rows that exist as widgets now, and the thumbnails of
// those rows still being decoded (off the UI thread; each is set when it is ready).
std::size_t panelRowCount(QScrollArea* scroll);
int builtPanelRows(QScrollArea* scroll);
int decodingThumbnails(QScrollArea* scroll);

// Where rows get the thumbnails that their cards do not carry, fetched as the rows come into
// view, two at a time; none set: such rows have no picture.
void setPanelThumbnailFetcher(QScrollArea* scroll, thumbFetcher fetch);

// Removes every row and releases every thumbnail.
void clearPanelRows(QScrollArea* scroll, bitmapList& bitmaps);

// "3/5 approvals, 1/10 rejects" for a panel under review, "Live" otherwise.
std::string panelStatusText(const panelCard& card);

// "&", "<" and ">" as entities, in that order.
std::string htmlText(std::string_view text);

// The thumbnail's bytes as a picture (PNG, JPEG, or a GIF's first frame) decoded straight to
// the size that fits `box` with its proportions kept, at `ratio` device pixels per pixel;
// null for anything else and for pictures past thumbPixelCeiling.
QPixmap decodeThumbnail(std::string_view bytes, QSize box = QSize(thumbWidth, thumbHeight),
                        qreal ratio = 1.0);

// The same as an image, on any thread.
QImage decodeThumbnailImage(std::string_view bytes, QSize box = QSize(thumbWidth, thumbHeight),
                            qreal ratio = 1.0);

// A tool tip that shows `text` as it is, never as markup.
QString plainToolTip(const QString& text);

}  // namespace zolt
