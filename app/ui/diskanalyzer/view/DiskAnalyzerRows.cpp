/*
 * Builds the rows, section headers and usage bars that show how much disk space machines,
 * templates and snapshots take, down to their disks and checkpoints. A row's constructor computes
 * its texts and bar value once, lays out its children and wires copies of the window's callbacks
 * to its buttons. A left click only reports the row's key; the highlight changes when setSelected
 * is called, which then has the row recolour itself through applySelection. That method touches
 * child widgets directly, so the row constructors call it last, after their children exist.
 */
#include "ui/diskanalyzer/view/DiskAnalyzerRows.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>

#include "common/HostWords.h"
#include "library/ConfigUnreadable.h"
#include "ui/components/QtText.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/WarningBadgeView.h"

namespace brennix {

namespace {

// A minimum, not a fixed width: shorter figures still take 100 pixels, which keeps the bars beside
// them ending at the same place, while a longer text widens its own label.
constexpr int kSizeTextWidth = 100;
// Left margin of disk and checkpoint rows. The checkpoints header adds 6 to it, so it starts at
// 40, exactly where an item row's name begins (6 margin + 24 icon + 10 spacing).
constexpr int kDetailIndent = 34;
const QColor kSelectedText(255, 255, 255);
// The badges' small text: thin strokes show less than their colour's contrast, so they aim higher.
constexpr double kBadgeTextContrast = 6.0;

// The colour comes in by value, so shared constants such as kSelectedText stay opaque.
QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

// Sets both text roles on a copy of the widget's current palette, leaving its other roles as they
// were. From then on these two roles no longer follow the application's palette, so the colour has
// to be set again when it should change.
void tint(QWidget& widget, const QColor& color) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget.setPalette(palette);
}

// Sizes are relative to the base font but never go below 6 points: 12 at 0.75 gives 9, while 7 at
// 0.75 would be 5.25 and becomes 6. A base sized in pixels reports -1 points and so also ends at
// 6. The weight is replaced even when the caller gives none, so a bold base turns normal.
QFont scaled(const QFont& base, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPointSizeF(std::max(6.0, base.pointSizeF() * factor));
    font.setWeight(weight);
    return font;
}

// The fixed 24 pixel column matches the item row's icon, so symbols of different sizes are centred
// on one line. The colour is part of the pixmap, so tinting the label later does not change it.
QLabel* symbolLabel(const QString& name, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFixedWidth(24);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(SymbolIcon::tinted(name, color, size).pixmap(size, size));
    return label;
}

// Stands in for a button a row does not have, so that the buttons and texts of neighbouring rows
// stay in their columns.
QWidget* spacer(int width, QWidget* parent) {
    auto* gap = new QWidget(parent);
    gap->setFixedWidth(width);
    return gap;
}

// A name over a bar, stretched over the room left.
QVBoxLayout* nameAndBar(QLabel* name, UsageBar* bar) {
    // The layout is made without a parent; the row that adds it takes it over. The two widgets
    // already belong to the row itself.
    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(3);
    column->addWidget(name);
    column->addWidget(bar);
    return column;
}

QLabel* sizeText(const QString& text, double factor, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(scaled(label->font(), factor));
    label->setMinimumWidth(kSizeTextWidth);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

}  // namespace

// Read from the application's palette at each call rather than kept, so a caller gets the new
// colour after a theme change, but a widget coloured earlier keeps the old one until it is
// coloured again.
QColor DiskAnalyzerColors::accent() { return QApplication::palette().color(QPalette::Highlight); }

QColor DiskAnalyzerColors::secondary() { return secondaryTextColor(QApplication::palette()); }

// The switch has no default, which lets the compiler point out a tone added later. Stopped leaves
// the switch and takes the plain secondary text colour.
QColor DiskAnalyzerColors::status(StatusBadge::Tone tone) {
    switch (tone) {
        case StatusBadge::Tone::suspended:
            return {0x0A, 0x84, 0xFF};
        case StatusBadge::Tone::running:
            return {0x34, 0xC7, 0x59};
        case StatusBadge::Tone::paused:
            return {0xE6, 0xB4, 0x00};
        case StatusBadge::Tone::stopped:
            break;
    }
    return secondary();
}

UsageBar::UsageBar(QWidget* parent) : QWidget(parent), color_(DiskAnalyzerColors::accent()) {
    setObjectName("usageBar");
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Out-of-range fractions are accepted and cut, so value() answers the clamped number: 1.1 for an
// overfull disk is kept as 1.0.
void UsageBar::setValue(double fraction, const QColor& color) {
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    color_ = color;
    update();
}

// The radius of 3 is half the fixed height of 6, which makes the ends fully round. Clipping shapes
// track and fill alike, so the fill has a straight right edge until it reaches the round end. At
// 80 pixels wide, a fraction of 0.25 fills 20.
void UsageBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area = rect();
    QPainterPath clip;
    clip.addRoundedRect(area, 3, 3);
    painter.setClipPath(clip);
    painter.fillRect(area, withAlpha(palette().color(QPalette::WindowText), 0.15));
    QRectF filled = area;
    filled.setWidth(area.width() * fraction_);
    painter.fillRect(filled, color_);
}

// The usage text is empty and the bar at 0 until setFigures is called. A group header differs from
// a section header in its object name, a larger icon and smaller, lighter text.
DiskAnalyzerSectionHeader::DiskAnalyzerSectionHeader(const QPixmap& icon, const QString& title,
                                                     bool group, QWidget* parent)
    : QWidget(parent),
      title_(new QLabel(title, this)),
      usage_(new QLabel(this)),
      bar_(new UsageBar(this)) {
    setObjectName(group ? "snapshotGroupHeader" : "sectionHeader");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(6, 2, 6, 2);
    column->setSpacing(group ? 3 : 4);
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    auto* iconLabel = new QLabel(this);
    iconLabel->setObjectName("headerIcon");
    iconLabel->setFixedSize(group ? 20 : 18, group ? 20 : 18);
    iconLabel->setPixmap(icon);
    iconLabel->setScaledContents(false);
    iconLabel->setAlignment(Qt::AlignCenter);
    row->addWidget(iconLabel);
    title_->setObjectName("title");
    title_->setFont(group ? scaled(font(), 1.0, QFont::Medium) : scaled(font(), 1.1, QFont::Bold));
    row->addWidget(title_);
    row->addStretch();
    usage_->setObjectName("usage");
    usage_->setFont(scaled(font(), group ? 0.85 : 0.95));
    row->addWidget(usage_);
    column->addLayout(row);
    column->addWidget(bar_);
}

// Text and bar take their colour from the same warning flag, so they turn red together and go back
// together when later figures carry no warning.
void DiskAnalyzerSectionHeader::setFigures(const UsageFigures& figures) {
    usage_->setText(qt(figures.text));
    tint(*usage_, figures.warning ? DiskAnalyzerColors::red() : DiskAnalyzerColors::secondary());
    bar_->setValue(figures.barValue,
                   figures.warning ? DiskAnalyzerColors::red() : DiskAnalyzerColors::accent());
}

// applySelection is not called here: during this constructor a virtual call would reach the empty
// base version, so each subclass calls it at the end of its own. WA_Hover makes Qt repaint the row
// when the pointer enters or leaves.
SelectableRow::SelectableRow(std::string key, std::function<void(const std::string&)> select,
                             QWidget* parent)
    : QFrame(parent), key_(std::move(key)), select_(std::move(select)) {
    setAttribute(Qt::WA_Hover);
}

// Does not call select_, so the window can set the highlight from its own selection without
// starting another round. An unchanged state returns early and costs no recolouring.
void SelectableRow::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    applySelection();
    update();
}

// Leaves selected_ alone; the receiver of the key decides which row is highlighted. Accepting the
// event keeps the press from also reaching the parent widget, while other buttons get the default
// handling.
void SelectableRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        if (select_) select_(key_);
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

// The highlight is drawn first so that the frame and then the child labels, bars and buttons
// appear on top of it.
void SelectableRow::paintEvent(QPaintEvent* event) {
    if (selected_) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 6, 6);
        painter.fillPath(path, palette().color(QPalette::Highlight));
    }
    QFrame::paintEvent(event);
}

QColor SelectableRow::secondaryText() const {
    return selected_ ? withAlpha(kSelectedText, 0.85) : DiskAnalyzerColors::secondary();
}

QColor SelectableRow::buttonColor() const { return secondaryText(); }

// The key is taken from the parameter before it is moved into item_, as the base class is
// initialised first. The members then depend on their declaration order in the header: figures_
// reads item_, and usage_ reads figures_, so reordering them there would read unset values.
DiskAnalyzerItemRow::DiskAnalyzerItemRow(DiskAnalyzerItem item, ItemRowLook look,
                                         const DiskAnalyzerRowActions& actions, QWidget* parent)
    : SelectableRow(itemSelectionKey(item), actions.select, parent),
      item_(std::move(item)),
      look_(std::move(look)),
      figures_(usageFigures(item_.usage.configuredGB, item_.usage.allocatedBytes)),
      name_(new QLabel(qt(item_.name), this)),
      bar_(new UsageBar(this)),
      usage_(sizeText(qt(figures_.text), 0.85, this)),
      info_(nullptr),
      delete_(nullptr) {
    setObjectName("itemRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 4, 6, 4);
    row->setSpacing(10);

    auto* icon = new QLabel(this);
    icon->setObjectName("icon");
    icon->setFixedSize(24, 24);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(look_.icon);
    row->addWidget(icon);

    name_->setObjectName("name");
    name_->setMinimumWidth(60);
    // Ignoring the label's preferred width keeps a long name from widening the row; it is cut off
    // instead, and the tooltip carries it in full.
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name_->setToolTip(qt(item_.name));
    row->addLayout(nameAndBar(name_, bar_), 1);

    if (figures_.warning) {
        warning_ = new WarningBadgeView(true, {}, this);
        row->addWidget(warning_);
    }
    usage_->setObjectName("usage");
    if (item_.configUnreadable) {
        // Unmeasured: the row says why in place of its figures.
        usage_->setText(qt(configUnreadableTitle(*item_.configUnreadable)));
        // The full explanation goes on both tooltips, since the usage label has room for the short
        // title only.
        const QString line = qt(configUnreadableLine(*item_.configUnreadable));
        usage_->setToolTip(line);
        name_->setToolTip(qt(item_.name) + "\n" + line);
    }
    row->addWidget(usage_);

    if (look_.status) {
        status_ = new QLabel(qt(look_.status->text), this);
        status_->setObjectName("status");
        status_->setFont(scaled(font(), 0.75, QFont::Medium));
        status_->setAlignment(Qt::AlignCenter);
        row->addWidget(status_);
    }

    const DiskAnalyzerItem& self = item_;
    // A row has either the lock button or the menu button, and the pointers of the other kind stay
    // null. The locked flag counts for virtual machines only; a template with it set still gets
    // the menu.
    if (self.type.isVirtualMachine() && look_.locked) {
        // The callback is copied out of actions, which is a reference that may be gone by the time
        // of a click. The item is read through this, which holds because the button is a child of
        // the row.
        lock_ = new IconButtonView([unlock = actions.unlock, this] { if (unlock) unlock(item_); },
                                   "lock", 2, 14, buttonColor(), this);
        lock_->setObjectName("lockButton");
        lock_->setToolTip("Unlock the Virtual Machine");
        row->addWidget(lock_);
    } else {
        menuButton_ = new QToolButton(this);
        menuButton_->setObjectName("actionMenuButton");
        menuButton_->setAutoRaise(true);
        menuButton_->setPopupMode(QToolButton::InstantPopup);
        menuButton_->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
        menuButton_->setIcon(SymbolIcon::tinted("bolt.circle", buttonColor(), 14));
        menuButton_->setIconSize(QSize(14, 14));
        // QToolButton::setMenu does not take ownership, so the menu gets the button as its parent
        // to be deleted with it.
        menu_ = new QMenu(menuButton_);
        menu_->setObjectName("actionMenu");
        menuButton_->setMenu(menu_);
        // The menu is filled anew each time it opens, so its entries can follow the item's present
        // state. Without the clear, every opening would add the entries again.
        connect(menu_, &QMenu::aboutToShow, this, [this, fill = actions.fillMenu] {
            menu_->clear();
            if (fill) fill(*menu_, item_);
        });
        row->addWidget(menuButton_);
    }

    info_ = new IconButtonView({}, "info.circle", 2, 14, buttonColor(), this);
    info_->setObjectName("infoButton");
    info_->setToolTip("Quick Info");
    // The button itself is handed over as the anchor for whatever shows the information.
    connect(info_, &QToolButton::clicked, this, [this, show = actions.showInfo] {
        if (show) show(*info_, item_);
    });
    row->addWidget(info_);

    delete_ = new IconButtonView([remove = actions.remove, this] { if (remove) remove(item_); },
                                 "trash", 2, 16, buttonColor(), this);
    delete_->setObjectName("deleteButton");
    delete_->setToolTip(qt("Delete " + item_.name));
    row->addWidget(delete_);
    // Must stay after info_ and delete_ are assigned, as applySelection uses both without a null
    // check.
    applySelection();
}

void DiskAnalyzerItemRow::applySelection() {
    const bool selected = isSelected();
    tint(*name_, selected ? kSelectedText : palette().color(QPalette::WindowText));
    // Keep the application's text colour while not selected.
    if (!selected) name_->setPalette(QPalette());
    // Selection wins over the warning: a selected row's bar is white even when it would be red,
    // and the warning badge is then what still shows the state.
    bar_->setValue(figures_.barValue, selected           ? withAlpha(kSelectedText, 0.8)
                                      : figures_.warning ? DiskAnalyzerColors::red()
                                                         : DiskAnalyzerColors::accent());
    tint(*usage_, secondaryText());
    if (status_ != nullptr && look_.status) {
        const QColor tone = DiskAnalyzerColors::status(look_.status->tone);
        const QColor fill = selected ? withAlpha(kSelectedText, 0.2) : withAlpha(tone, 0.15);
        const QColor text = selected ? withAlpha(kSelectedText, 0.85)
                                     : readableTone(tone, fill, QApplication::palette(), kBadgeTextContrast);
        // HexArgb keeps the alpha in the style sheet, where the default name() would drop it and
        // make the fill opaque. Running green at 0.15 becomes #2634c759, with 26 as the alpha.
        status_->setStyleSheet(QString("QLabel { color: %1; background: %2; border-radius: 7px; "
                                       "padding: 2px 5px; }")
                                   .arg(text.name(QColor::HexArgb), fill.name(QColor::HexArgb)));
    }
    if (lock_ != nullptr) lock_->setSymbol("lock", buttonColor());
    // The icon's colour is drawn into it, so it is made again for each change of highlight.
    if (menuButton_ != nullptr) {
        menuButton_->setIcon(SymbolIcon::tinted("bolt.circle", buttonColor(), 14));
    }
    info_->setSymbol("info.circle", buttonColor());
    delete_->setSymbol("trash", buttonColor());
}

// As in the item row, the key is built from the disk before the disk is moved into disk_, and the
// name and size labels read disk_ afterwards.
DiskAnalyzerDiskRow::DiskAnalyzerDiskRow(const DiskAnalyzerItem& item, DiskAnalyzerDisk disk,
                                         const DiskAnalyzerRowActions& actions, QWidget* parent)
    : SelectableRow(diskSelectionKey(item, disk), actions.select, parent),
      disk_(std::move(disk)),
      name_(new QLabel(qt(disk_.name), this)),
      bar_(new UsageBar(this)),
      size_(sizeText(qt(disk_.sizeLabel()), 0.8, this)) {
    setObjectName("diskRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kDetailIndent, 2, 6, 2);
    row->setSpacing(8);
    row->addWidget(symbolLabel("internaldrive", DiskAnalyzerColors::secondary(), 16, this));
    name_->setObjectName("name");
    name_->setFont(scaled(font(), 0.85));
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addLayout(nameAndBar(name_, bar_), 1);
    // Bytes are turned into decimal gigabytes before dividing: 45e9 bytes of a 50 GB disk give 45
    // / 50 = 0.9. A configured size below 1 counts as 0, which avoids dividing by zero.
    const double ratio =
        disk_.configuredGB < 1 ? 0.0 : disk_.allocatedBytes / 1e9 / double(disk_.configuredGB);
    // Strictly above 0.85 warns: 0.9 does, 40 of 50 GB (0.8) does not. The unclamped ratio is
    // used, so an overfull disk at 1.1 warns as well.
    warningState_ = disk_.configuredGB > 0 && ratio > 0.85;
    // Stores the fraction that applySelection later reads back from the bar, so it has to come
    // before that call. The accent colour is provisional; applySelection replaces it, with red on
    // a warning.
    bar_->setValue(ratio, DiskAnalyzerColors::accent());
    if (warningState_) {
        warning_ = new WarningBadgeView(true, {}, this);
        row->addWidget(warning_);
    }
    size_->setObjectName("size");
    row->addWidget(size_);

    if (showsRevealButton(disk_)) {
        reveal_ = new IconButtonView(
            [reveal = actions.reveal, path = disk_.diskURL] { if (reveal) reveal(path); },
            "folder", 2, 14, buttonColor(), this);
        reveal_->setObjectName("revealButton");
        reveal_->setToolTip(common::kShowInFolder);
        row->addWidget(reveal_);
    } else {
        row->addWidget(spacer(20, this));
    }
    if (showsResizeButton(item, disk_)) {
        // The item is captured by value because the row keeps only its disk, and the constructor's
        // reference may not outlive the call.
        resize_ = new IconButtonView(
            [resize = actions.resize, item, this] { if (resize) resize(item, disk_); },
            "arrow.up.left.and.arrow.down.right", 2, 14, buttonColor(), this);
        resize_->setObjectName("resizeButton");
        resize_->setToolTip(qt("Resize " + disk_.name));
        row->addWidget(resize_);
    } else {
        row->addWidget(spacer(20, this));
    }
    applySelection();
}

// Only colours change here; the bar is given its own value back. When selected, the name is full
// white while the size text stays at 85 percent, which keeps the name the stronger of the two.
void DiskAnalyzerDiskRow::applySelection() {
    const bool selected = isSelected();
    tint(*name_, secondaryText());
    if (selected) tint(*name_, kSelectedText);
    bar_->setValue(bar_->value(), selected       ? withAlpha(kSelectedText, 0.8)
                                  : warningState_ ? DiskAnalyzerColors::red()
                                                  : DiskAnalyzerColors::accent());
    tint(*size_, secondaryText());
    if (reveal_ != nullptr) reveal_->setSymbol("folder", buttonColor());
    if (resize_ != nullptr) {
        resize_->setSymbol("arrow.up.left.and.arrow.down.right", buttonColor());
    }
}

// The key is again taken before the checkpoint is moved into checkpoint_, which the name and size
// labels then read.
DiskAnalyzerCheckpointRow::DiskAnalyzerCheckpointRow(const DiskAnalyzerItem& item,
                                                     CheckpointOverlayItem checkpoint,
                                                     const DiskAnalyzerRowActions& actions,
                                                     QWidget* parent)
    : SelectableRow(checkpointSelectionKey(item, checkpoint), actions.select, parent),
      checkpoint_(std::move(checkpoint)),
      name_(new QLabel(qt(checkpoint_.name), this)),
      bar_(new UsageBar(this)),
      size_(sizeText(qt(checkpointSizeText(checkpoint_)), 0.8, this)),
      reveal_(nullptr) {
    setObjectName("checkpointRow");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kDetailIndent, 2, 6, 2);
    row->setSpacing(8);
    row->addWidget(symbolLabel("square.stack.3d.up", DiskAnalyzerColors::secondary(), 16, this));

    // Built by hand rather than with nameAndBar because the name shares its line with the badge.
    // The stretch after them keeps the badge right beside the name instead of at the far end.
    auto* column = new QVBoxLayout();
    column->setSpacing(3);
    auto* line = new QHBoxLayout();
    line->setSpacing(6);
    name_->setObjectName("name");
    name_->setFont(scaled(font(), 0.85));
    line->addWidget(name_);
    if (checkpoint_.isCurrent) {
        current_ = new QLabel("Current", this);
        current_->setObjectName("currentBadge");
        current_->setFont(scaled(font(), 0.75, QFont::Medium));
        line->addWidget(current_);
    }
    line->addStretch();
    column->addLayout(line);
    column->addWidget(bar_);
    row->addLayout(column, 1);
    size_->setObjectName("size");
    row->addWidget(size_);
    reveal_ = new IconButtonView(
        [reveal = actions.reveal, this] {
            // The target is worked out at the click, from the row's own copy of the checkpoint.
            if (reveal) reveal(checkpointRevealTarget(checkpoint_));
        },
        "folder", 2, 14, buttonColor(), this);
    reveal_->setObjectName("revealButton");
    reveal_->setToolTip(common::kShowInFolder);
    row->addWidget(reveal_);
    // Takes the place of the resize button, so the folder button stands in the same column as in
    // the disk rows.
    row->addWidget(spacer(20, this));
    applySelection();
}

void DiskAnalyzerCheckpointRow::applySelection() {
    const bool selected = isSelected();
    tint(*name_, selected ? kSelectedText : DiskAnalyzerColors::secondary());
    // A fraction of 0 leaves just the faint track visible; the colour passed along is stored but
    // fills nothing.
    bar_->setValue(0, selected ? withAlpha(kSelectedText, 0.8) : DiskAnalyzerColors::accent());
    tint(*size_, secondaryText());
    if (current_ != nullptr) {
        const QColor accent = DiskAnalyzerColors::accent();
        // The same scheme as the item row's status capsule, with the accent colour in place of a
        // run-state tone.
        const QColor fill = selected ? withAlpha(kSelectedText, 0.2) : withAlpha(accent, 0.15);
        const QColor text = selected ? withAlpha(kSelectedText, 0.85)
                                     : readableTone(accent, fill, QApplication::palette(), kBadgeTextContrast);
        current_->setStyleSheet(QString("QLabel { color: %1; background: %2; border-radius: 6px; "
                                        "padding: 1px 4px; }")
                                    .arg(text.name(QColor::HexArgb), fill.name(QColor::HexArgb)));
    }
    reveal_->setSymbol("folder", buttonColor());
}

// A plain widget, not a SelectableRow, so it takes no clicks and has no key. Its colours are set
// once here, and without a parent the caller has to delete it.
QWidget* makeCheckpointsHeader(double totalBytes, QWidget* parent) {
    auto* header = new QWidget(parent);
    header->setObjectName("checkpointsHeader");
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(kDetailIndent + 6, 2, 6, 2);
    row->setSpacing(8);
    const QColor secondary = DiskAnalyzerColors::secondary();
    row->addWidget(symbolLabel("square.stack.3d.up", secondary, 12, header));
    auto* title = new QLabel("Checkpoints", header);
    title->setFont(scaled(title->font(), 0.85));
    tint(*title, secondary);
    row->addWidget(title);
    row->addStretch();
    auto* total = new QLabel(qt(checkpointsHeaderText(totalBytes)), header);
    total->setObjectName("total");
    total->setFont(scaled(total->font(), 0.85));
    tint(*total, secondary);
    row->addWidget(total);
    return header;
}

}  // namespace brennix
