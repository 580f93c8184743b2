/*
 * Arranges widgets the caller has made into the common parts of list rows and cards, and updates
 * their star and tag colour. The layout functions set object names, fonts and sizes once; the show
 * functions can be called again whenever an item changes. Tag text passes through namedTagColor()
 * or swatchTagColor() to become the optional colour that the stripe and the dot take.
 */
#include "ui/components/view/ListItemLayout.h"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>

#include "ui/components/FavoritesColor.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SmallViews.h"

namespace brennix {

namespace {

// The widget's font must have its size in points, since pointSizeF() is -1 for a size set in
// pixels. At 10 points a factor of 0.85 gives 8.5.
QFont fontScaled(const QWidget& widget, qreal factor) {
    QFont font = widget.font();
    font.setPointSizeF(font.pointSizeF() * factor);
    return font;
}

}  // namespace

// The row must already belong to a widget, because parentWidget() is dereferenced for the fonts.
void layoutListRowStart(QHBoxLayout& row, QFrame& tagStripe, QLabel& icon,
                        const QString& iconObject, int iconSize, IconButtonView& star,
                        QLabel& name, const QString& nameObject, QLabel& detail,
                        const QString& detailObject) {
    tagStripe.setObjectName("tagStripe");
    tagStripe.setFixedWidth(5);
    row.addWidget(&tagStripe);
    icon.setObjectName(iconObject);
    icon.setFixedSize(iconSize, iconSize);
    row.addWidget(&icon);
    auto* starColumn = new QVBoxLayout;
    star.setObjectName("star");
    starColumn->addWidget(&star);
    starColumn->addStretch();
    row.addLayout(starColumn);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    name.setObjectName(nameObject);
    const QWidget& owner = *row.parentWidget();
    QFont nameFont = owner.font();
    nameFont.setPixelSize(20);
    name.setFont(nameFont);
    // Plain text keeps a name such as "<b>x</b>" from being read as markup.
    name.setTextFormat(Qt::PlainText);
    name.setMinimumWidth(60);
    // Ignored drops the label's own width hint, so a long name cannot widen the row; the minimum
    // of 60 still holds.
    name.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(&name);
    detail.setObjectName(detailObject);
    detail.setFont(fontScaled(owner, 0.85));
    detail.setTextFormat(Qt::PlainText);
    texts->addWidget(&detail);
    row.addLayout(texts, 1);
}

// The column must already sit in a widget, whose font the headline copies. The title row becomes a
// child of the column, so it must not have a parent yet.
void layoutCardTitle(QBoxLayout& column, QHBoxLayout& titleRow, IconButtonView& star,
                     QLabel& name, const QString& nameObject, QLabel& dot) {
    star.setObjectName("star");
    titleRow.addWidget(&star);
    name.setObjectName(nameObject);
    QFont headline = column.parentWidget()->font();
    headline.setBold(true);
    name.setFont(headline);
    name.setTextFormat(Qt::PlainText);
    name.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titleRow.addWidget(&name, 1);
    dot.setObjectName("tagDot");
    dot.setFixedSize(10, 10);
    titleRow.addWidget(&dot);
    column.addLayout(&titleRow);
}

void layoutCardInfo(QBoxLayout& column, QLabel& info, const QString& infoObject, QLabel& date,
                    const QString& dateObject) {
    const QWidget& owner = *column.parentWidget();
    auto* line = new QHBoxLayout;
    info.setObjectName(infoObject);
    info.setFont(fontScaled(owner, 0.75));
    line->addWidget(&info);
    line->addStretch();
    date.setObjectName(dateObject);
    date.setFont(fontScaled(owner, 0.85));
    line->addWidget(&date);
    column.addLayout(line);
}

// The symbol and tooltip are set even while the star is hidden, so they are right once it appears.
// Lay the star out first: showing a widget without a parent opens it as a window.
void showFavoriteStar(IconButtonView& star, bool shown, bool favorite, const QColor& plain) {
    star.setVisible(shown);
    star.setSymbol(favorite ? "star.fill" : "star", favorite ? kFavoritesColor : plain);
    star.setToolTip(favorite ? "Remove from Favorites" : "Add to Favorites");
}

// Missing or unreadable text gives no colour: "red" yields red, "rec" yields nothing.
std::optional<QColor> namedTagColor(const std::optional<std::string>& tag) {
    if (!tag || !QColor::isValidColorName(QString::fromStdString(*tag))) return std::nullopt;
    return QColor(QString::fromStdString(*tag));
}

std::optional<QColor> swatchTagColor(const std::optional<std::string>& tag) {
    // This also rules out an absent tag, which makes the dereference below valid.
    if (!namedTagColor(tag)) return std::nullopt;
    return TagColorPickerView::swatchColor(QString::fromStdString(*tag));
}

// Without a colour a shown stripe stays transparent and keeps its width, so coloured and
// uncoloured rows line up.
void showTagStripe(QFrame& stripe, bool shown, const std::optional<QColor>& color) {
    stripe.setVisible(shown);
    stripe.setStyleSheet(color ? QString("background: %1;").arg(color->name())
                               : QString("background: transparent;"));
}

void showTagDot(QLabel& dot, const std::optional<QColor>& color) {
    dot.setVisible(color.has_value());
    // A radius of 5 is half of the 10-pixel side set in layoutCardTitle(), which makes the square
    // a circle.
    if (color) dot.setStyleSheet(QString("background: %1; border-radius: 5px;").arg(color->name()));
}

}  // namespace brennix
