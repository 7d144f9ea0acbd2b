#pragma once
// The rows of the community panels window: one per catalog card, with its thumbnail, the game
// name as a link, its details, its review state and, under review, two vote buttons. UI
// thread only.

#include <QColor>
#include <QPixmap>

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
inline constexpr int versionColumn = 110;
inline constexpr int panelColumn = 180;
inline constexpr int authorColumn = 120;
inline constexpr int sslColumn = 72;
inline constexpr int statusColumn = 200;

inline const QColor evenRowColour{255, 255, 255};
inline const QColor oddRowColour{244, 247, 251};

// The thumbnails currently shown; released when the rows are cleared.
using bitmapList = std::vector<QPixmap>;

using chooseHandler = std::function<void(const std::string& zip)>;
using voteHandler = std::function<void(const std::string& zip, const std::string& vote)>;

// Appends one row per card to the scroll view's content, in card order, with layout and
// painting suspended meanwhile. A row that cannot be made stops the fill; the rows made so
// far stay.
Status fillPanelRows(QScrollArea* scroll, const std::vector<panelCard>& cards, bitmapList& bitmaps,
                     const chooseHandler& choose, const voteHandler& vote, bool moderator);

// Removes every row and releases every thumbnail.
void clearPanelRows(QScrollArea* scroll, bitmapList& bitmaps);

// "3/5 approvals, 1/10 rejects" for a panel under review, "Live" otherwise.
std::string panelStatusText(const panelCard& card);

// "&", "<" and ">" as entities, in that order.
std::string htmlText(std::string_view text);

// The thumbnail's bytes as a picture (PNG, JPEG, or a GIF's first frame); null otherwise.
QPixmap decodeThumbnail(std::string_view bytes);

}  // namespace zolt
