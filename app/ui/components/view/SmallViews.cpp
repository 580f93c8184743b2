/*
 * Builds small reusable pieces of the interface: menu actions, grid rows, an empty-list
 * placeholder, popover and radio entries, a title and a tag-colour picker. The interactive ones
 * take a std::function, move it into a lambda and run it from the widget's own signal. A click
 * only reports: the radio entry and the picker keep showing their old choice until the owner calls
 * the setter or builds a new picker. Symbols named by the callers are mostly drawn through
 * SymbolIcon.
 */
#include "ui/components/view/SmallViews.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "core/Color.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix {

namespace {

// Scales the point size and keeps the family and other traits of `base`: 10 pt with a factor of
// 1.5 gives 15 pt.
QFont scaledFont(const QFont& base, qreal factor, QFont::Weight weight) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

// A swatch: a filled circle with a ring in the text colour around the current one.
QIcon swatchIcon(const QColor& fill, bool ringed, const QColor& ring) {
    constexpr int kSide = 26;
    // Twice the logical side, 52 pixels, with a device pixel ratio of 2: the painter below still
    // works in 26 logical units, and the swatch stays sharp on dense screens.
    QPixmap pixmap(kSide * 2, kSide * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    // The circle starts at (26 - 20) / 2 = 3. A 3-wide ring is centred on its edge and reaches 1.5
    // further out, to 1.5 and 24.5, so it fits the canvas without being cut.
    const QRectF circle((kSide - 20) / 2.0, (kSide - 20) / 2.0, 20, 20);
    painter.drawEllipse(circle);
    if (ringed) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(ring, 3));
        painter.drawEllipse(circle);
    }
    // Painting has to be over before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

QAction* makeContextMenuItem(std::function<void()> action, const QString& systemName,
                             const std::optional<QString>& text, QObject* parent) {
    auto* item = new QAction(SymbolIcon::icon(systemName), text.value_or(QString()), parent);
    if (!text || text->isEmpty()) item->setIconText(QString());
    // The item is also the connection's context, so the stored function lives as long as the item
    // does. An empty function is skipped, since calling one throws.
    QObject::connect(item, &QAction::triggered, item, [action = std::move(action)] {
        if (action) action();
    });
    return item;
}

void addLabeledGridRow(QGridLayout& grid, const QString& label, QWidget* content) {
    // An empty QGridLayout already reports one row, so the row count alone would leave row 0
    // blank. The first call therefore uses row 0 when its first cell is free; the next gets
    // rowCount() == 1 and uses row 1.
    const int row =
        grid.rowCount() == 1 && grid.itemAtPosition(0, 0) == nullptr ? 0 : grid.rowCount();
    // Created without a parent: the widget that carries the grid adopts it through the layout.
    auto* text = new QLabel(label);
    grid.addWidget(text, row, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid.addWidget(content, row, 1);
}

void retireWidget(QWidget* widget) {
    if (widget == nullptr) return;
    widget->hide();
    widget->deleteLater();
}

EmptyStateView::EmptyStateView(const QString& icon, const QString& title, const QString& subtitle,
                               std::function<void()> action,
                               const std::optional<QString>& actionLabel, QWidget* parent)
    : QWidget(parent) {
    setObjectName("emptyState");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 40, 40, 40);
    outer->addStretch();
    auto* column = new QWidget(this);
    // In a wide view the column stops growing at 360, which keeps the wrapped texts readable and
    // leaves the rest to the side stretches.
    column->setMaximumWidth(360);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto* symbol = new QLabel(column);
    symbol->setObjectName("emptyIcon");
    showTintedSymbol(*symbol, icon, QPalette::PlaceholderText, 48);
    symbol->setAlignment(Qt::AlignHCenter);
    layout->addWidget(symbol);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(6);
    auto* titleLabel = new QLabel(title, column);
    titleLabel->setObjectName("emptyTitle");
    titleLabel->setFont(scaledFont(font(), 1.5, QFont::DemiBold));
    titleLabel->setAlignment(Qt::AlignHCenter);
    titleLabel->setWordWrap(true);
    auto* subtitleLabel = new QLabel(subtitle, column);
    subtitleLabel->setObjectName("emptyDetail");
    subtitleLabel->setAlignment(Qt::AlignHCenter);
    subtitleLabel->setWordWrap(true);
    subtitleLabel->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    layout->addLayout(texts);

    // An action without a label, or a label without an action, gives no button, and button() then
    // stays null. The lambda can call `action` unchecked because of this test.
    if (action && actionLabel) {
        button_ = new QPushButton(*actionLabel, column);
        button_->setObjectName("emptyAction");
        button_->setDefault(true);
        button_->setFont(scaledFont(font(), 0.95, QFont::Medium));
        button_->setStyleSheet("padding: 7px 16px;");
        connect(button_, &QPushButton::clicked, this, [action = std::move(action)] { action(); });
        layout->addWidget(button_, 0, Qt::AlignHCenter);
    }
    // Centred between stretches rather than by alignment, so the column gets the height its
    // wrapped texts need at the width it is given.
    auto* row = new QHBoxLayout();
    row->addStretch();
    row->addWidget(column, 1);
    row->addStretch();
    outer->addLayout(row);
    outer->addStretch();
}

PopoverMenuItemView::PopoverMenuItemView(std::function<void()> action, const QString& systemName,
                                         const QString& text, QWidget* parent)
    : QToolButton(parent) {
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIcon(SymbolIcon::icon(systemName));
    setIconSize(QSize(16, 16));
    setText(text);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setStyleSheet("text-align: left;");
    connect(this, &QToolButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

// The mark and its layout are built at the first setMarked(true); until then a false is a no-op,
// so unmarked rows carry no extra widgets. Later calls only switch the visibility, which
// isMarked() reads through isHidden() so that the answer is right even before the popover is on
// screen.
void PopoverMenuItemView::setMarked(bool marked) {
    if (mark_ == nullptr) {
        if (!marked) return;
        // The icon and text are the button's own; the mark sits at its trailing end.
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 0, 8, 0);
        row->addStretch();
        mark_ = new QLabel(this);
        mark_->setObjectName("checkmark");
        // The label lies over the button, so clicks on it must pass through to the button.
        mark_->setAttribute(Qt::WA_TransparentForMouseEvents);
        showTintedSymbol(*mark_, "checkmark", QPalette::Highlight, 14);
        row->addWidget(mark_);
    }
    mark_->setVisible(marked);
}

RadioButtonView::RadioButtonView(bool isSelected, const QString& label,
                                 std::function<void()> action, QWidget* parent)
    : QToolButton(parent) {
    setAutoRaise(true);
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setIconSize(QSize(16, 16));
    setText(label);
    setFixedWidth(kWidth);
    setSelected(isSelected);
    // The click does not change the selection; whoever handles it calls setSelected() on the
    // entries concerned.
    connect(this, &QToolButton::clicked, this, [action = std::move(action)] {
        if (action) action();
    });
}

// The highlight colour is read from the palette now and baked into the icon, so a palette change
// shows only after the next call.
void RadioButtonView::setSelected(bool isSelected) {
    isSelected_ = isSelected;
    setIcon(isSelected ? SymbolIcon::tinted("largecircle.fill.circle",
                                            palette().color(QPalette::Highlight), 16)
                       : SymbolIcon::tinted("circle", QColor(Qt::gray), 16));
}

// hasSymbol_ records that a symbol name was given, not that an icon was found for it.
TitleView::TitleView(const QString& text, const std::optional<QString>& systemName, QWidget* parent)
    : QWidget(parent), label_(new QLabel(text, this)), hasSymbol_(systemName.has_value()) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->addStretch();
    if (systemName) {
        layout->addWidget(new IconButtonView({}, *systemName, 1, 24, QColor(), this));
    }
    label_->setObjectName("title");
    label_->setFont(scaledFont(font(), 1.7, QFont::Normal));
    label_->setContentsMargins(0, 5, 0, 5);
    layout->addWidget(label_);
    layout->addStretch();
}

const std::vector<QString>& tagColorPalette() {
    // Built once at the first call and returned by reference. The order here is the order of the
    // swatches.
    static const std::vector<QString> palette = {"#FF3B30", "#FF9500", "#FFD60A", "#34C759",
                                                 "#E0C8FF"};
    return palette;
}

QColor TagColorPickerView::swatchColor(const QString& entry) {
    // A text that does not parse yields no colour and falls back to grey, so a bad entry still
    // gets a visible swatch.
    const auto color = Color::fromHex(entry.toStdString());
    if (!color) return QColor(Qt::gray);
    return QColor::fromRgbF(float(color->red), float(color->green), float(color->blue));
}

bool TagColorPickerView::isCurrent(const QToolButton* swatch) {
    // Reads the property the constructor sets on each swatch. Null, or a button without that
    // property, counts as not current.
    return swatch != nullptr && swatch->property("current").toBool();
}

TagColorPickerView::TagColorPickerView(Callback callback, const std::optional<QString>& tagColor,
                                       const std::vector<QString>& colors, QWidget* parent,
                                       const QString& clearHelp)
    : QWidget(parent), callback_(std::move(callback)) {
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(12);
    const QColor ring = palette().color(QPalette::WindowText);
    for (const QString& entry : colors) {
        auto* swatch = new QToolButton(this);
        swatch->setAutoRaise(true);
        swatch->setIconSize(QSize(26, 26));
        // Compares the texts, not the colours: "#ff3b30" would not ring the "#FF3B30" swatch. A
        // colour outside the list rings none, yet still brings up the clear button.
        const bool current = tagColor && *tagColor == entry;
        swatch->setIcon(swatchIcon(swatchColor(entry), current, ring));
        swatch->setProperty("current", current);
        swatch->setToolTip(entry);
        // Captures copies, because the parameters are gone by the time of the click. With
        // "#34C759" current, clicking that swatch reports none, and clicking "#FF9500" reports
        // "#FF9500".
        connect(swatch, &QToolButton::clicked, this, [this, entry, tagColor] {
            if (!callback_) return;
            if (tagColor && *tagColor == entry) {
                callback_(std::nullopt);
            } else {
                callback_(entry);
            }
        });
        layout->addWidget(swatch);
        swatches_.push_back(swatch);
    }
    if (tagColor) {
        clearButton_ = new QToolButton(this);
        clearButton_->setAutoRaise(true);
        clearButton_->setIcon(SymbolIcon::tinted("xmark.circle.fill",
                                                 palette().color(QPalette::PlaceholderText), 18));
        clearButton_->setIconSize(QSize(18, 18));
        clearButton_->setToolTip(clearHelp);
        connect(clearButton_, &QToolButton::clicked, this, [this] {
            if (callback_) callback_(std::nullopt);
        });
        layout->addWidget(clearButton_);
    }
}

}  // namespace brennix
