#pragma once

#include <QColor>
#include <QString>
#include <optional>
#include <string>

class QBoxLayout;
class QFrame;
class QHBoxLayout;
class QLabel;
class QWidget;

namespace brennix {

class IconButtonView;

// The parts the rows and cards of the record lists (snapshots, templates, checkpoints) lay out
// alike; each row or card keeps its own object names and trailing widgets.

// Lays out the start of a list row in `row`: the tag stripe, the icon (`iconSize` square), the
// star at the top of its column, and the name (20 px, "…" when long) over the detail line
// (85 %), which take the stretch. `nameObject` and `detailObject` name the two labels.
void layoutListRowStart(QHBoxLayout& row, QFrame& tagStripe, QLabel& icon,
                        const QString& iconObject, int iconSize, IconButtonView& star,
                        QLabel& name, const QString& nameObject, QLabel& detail,
                        const QString& detailObject);

// Lays out a card's title row in `column`: the star, the bold name (stretching) named
// `nameObject`, and the 10-px tag dot.
void layoutCardTitle(QBoxLayout& column, QHBoxLayout& titleRow, IconButtonView& star,
                     QLabel& name, const QString& nameObject, QLabel& dot);

// Lays out a card's bottom line in `column`: `info` (75 %) on the left, named `infoObject`, and
// the date (85 %) on the right, named `dateObject`.
void layoutCardInfo(QBoxLayout& column, QLabel& info, const QString& infoObject, QLabel& date,
                    const QString& dateObject);

// The star of an item: hidden while favourites are off; "star.fill" in the favourites colour
// on a favourite, "star" in `plain` otherwise, with the matching tooltip.
void showFavoriteStar(IconButtonView& star, bool shown, bool favorite, const QColor& plain);

// A tag colour text that names a colour, as QColor reads it; none otherwise.
std::optional<QColor> namedTagColor(const std::optional<std::string>& tag);
// The same, drawn as the tag colour picker draws its swatches.
std::optional<QColor> swatchTagColor(const std::optional<std::string>& tag);

// A row's tag stripe: shown while tag colours are on, filled with `color` (transparent for
// none).
void showTagStripe(QFrame& stripe, bool shown, const std::optional<QColor>& color);

// A card's round tag dot: shown with `color`, hidden for none.
void showTagDot(QLabel& dot, const std::optional<QColor>& color);

}  // namespace brennix
