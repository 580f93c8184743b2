/*
 * Shows one machine as a line of the list and supplies the picture helpers that turn machine data
 * into pixmaps. The row is laid out once in its constructor; `update` then stores a new state and
 * adjusts the widgets from it, and the run-state controls are rebuilt only when their list or the
 * installation progress calls for it. The warning badge is the other part that comes and goes, and
 * it is placed relative to the linked-clone button. Clicks go out through the stored actions,
 * which receive the machine's name.
 */
#include "ui/main/view/MachineRow.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "library/BrennixManager.h"
#include "ui/components/FavoritesColor.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/main/view/ListItemParts.h"

namespace brennix {

namespace {

constexpr int kRowIconSize = 30;
constexpr int kControlWidth = 30;

// Works on a size in points: 10 becomes 8.5. `pointSizeF` gives -1 for a font sized in pixels, so
// the row's own font has to stay a point-sized one.
QFont captionFont(const QWidget& widget) {
    QFont font = widget.font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

}  // namespace

QImage imageOfRaster(const RasterImage& image) {
    if (!image.isValid() || image.isEmpty()) return {};
    // The rows hold four bytes a pixel with no padding, so a picture 30 pixels wide has 120 bytes
    // a line. This QImage constructor only borrows the buffer; the deep copy lets the result
    // outlive `image`.
    return QImage(image.rgba.data(), image.width, image.height, image.width * 4,
                  QImage::Format_RGBA8888)
        .copy();
}

// Each step falls through to the next: no bundle, no own picture or one that does not decode all
// end at the asset. `size` applies to the asset; the bundle's own picture comes back in its stored
// size.
QPixmap libraryMachineIcon(BrennixManager& library, const std::string& name, QSize size) {
    if (const auto bundle = library.bundleURL(name)) {
        if (const auto custom = library.bundleIcon(*bundle)) {
            const QImage image = imageOfRaster(*custom);
            if (!image.isNull()) return QPixmap::fromImage(image);
        }
    }
    std::string asset = library.osIconName(name);
    if (asset == "mac" && isDarkAppearance()) asset = "mac-white";
    return SymbolIcon::machineIcon(QString::fromStdString(asset)).pixmap(size);
}

QPixmap machinePicture(const MachineRowState& state, QSize size, bool useThumbnail) {
    QImage image;
    if (useThumbnail && state.thumbnail) image = imageOfRaster(*state.thumbnail);
    // The test for a null image, rather than for an absent thumbnail, lets a thumbnail that does
    // not decode give way to the bundle's icon.
    if (image.isNull() && state.bundleIcon) image = imageOfRaster(*state.bundleIcon);
    if (!image.isNull()) {
        // A thumbnail is scaled to cover `size` and may exceed it in one direction: 1600x1200 for
        // 224x140 becomes 224x168. An icon stays within it: 512x512 for the same box becomes
        // 140x140.
        const Qt::AspectRatioMode mode =
            useThumbnail && state.thumbnail ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio;
        return QPixmap::fromImage(image.scaled(size, mode, Qt::SmoothTransformation));
    }
    const QIcon asset = SymbolIcon::machineIcon(QString::fromStdString(state.iconName));
    return asset.pixmap(size);
}

// `arg` replaces a percent sign only when a digit follows, so the last one stays as the literal
// sign.
QString installingText(int percent) { return QString("Installing %1%").arg(percent); }

MachineRow::MachineRow(MachineRowActions actions, QWidget* parent)
    : QFrame(parent),
      actions_(std::move(actions)),
      tagBar_(new QFrame(this)),
      icon_(new QLabel(this)),
      star_(new IconButtonView(
          [this] {
              // Read at click time, so the star acts on the machine of the latest update.
              if (actions_.toggleFavorite) actions_.toggleFavorite(state_.name);
          },
          "star", 0, 10, QColor(Qt::transparent), this)),
      name_(new QLabel(this)),
      details_(new QLabel(this)),
      schedulerWarning_(new QToolButton(this)),
      nextEventMark_(new QLabel(this)),
      nextEvent_(new QLabel(this)),
      mark_(new QLabel(this)),
      layout_(new QHBoxLayout(this)),
      cloneParent_(new QToolButton(this)),
      controls_(new QWidget(this)),
      controlsLayout_(new QHBoxLayout(controls_)) {
    setObjectName("machineRow");
    layout_->setContentsMargins(0, 8, 0, 8);
    layout_->setSpacing(8);

    tagBar_->setObjectName("tagBar");
    tagBar_->setFixedWidth(5);
    layout_->addWidget(tagBar_);

    icon_->setObjectName("machineIcon");
    icon_->setFixedSize(kRowIconSize, kRowIconSize);
    icon_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout_->addWidget(icon_);

    star_->setObjectName("star");
    auto* starColumn = new QVBoxLayout;
    starColumn->addWidget(star_);
    // The stretch pushes the star to the top of the row instead of centring it.
    starColumn->addStretch();
    layout_->addLayout(starColumn);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    name_->setObjectName("machineName");
    // A copy is changed and given to the label alone. The row's own font keeps its point size,
    // which `captionFont` relies on.
    QFont nameFont = font();
    nameFont.setPixelSize(20);
    name_->setFont(nameFont);
    name_->setTextFormat(Qt::PlainText);
    name_->setMinimumWidth(60);
    // A long name must not force the row wider; the label takes the stretch of its column instead
    // of its width hint.
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    titles->addWidget(name_);

    auto* detailsRow = new QHBoxLayout;
    detailsRow->setSpacing(8);
    details_->setObjectName("extraDetails");
    setSecondaryTextStyle(*details_);
    details_->setFont(captionFont(*this));
    details_->setTextFormat(Qt::PlainText);
    detailsRow->addWidget(details_);
    detailsRow->addStretch();
    schedulerWarning_->setObjectName("schedulerWarning");
    schedulerWarning_->setAutoRaise(true);
    schedulerWarning_->setIcon(
        SymbolIcon::tinted("exclamationmark.triangle.fill", QColor("orange"), 12));
    schedulerWarning_->setToolTip("Scheduler is disabled. Click to open settings.");
    connect(schedulerWarning_, &QToolButton::clicked, this, [this] {
        if (actions_.openSchedulerSettings) actions_.openSchedulerSettings();
    });
    detailsRow->addWidget(schedulerWarning_);
    nextEventMark_->setObjectName("nextEventMark");
    detailsRow->addWidget(nextEventMark_);
    nextEvent_->setObjectName("nextEvent");
    nextEvent_->setFont(captionFont(*this));
    detailsRow->addWidget(nextEvent_);
    titles->addLayout(detailsRow);
    layout_->addLayout(titles, 1);

    cloneParent_->setObjectName("cloneParent");
    setSecondaryTextStyle(*cloneParent_);
    cloneParent_->setAutoRaise(true);
    cloneParent_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    cloneParent_->setLayoutDirection(Qt::RightToLeft);  // the name, then the link symbol
    cloneParent_->setFont(captionFont(*this));
    cloneParent_->setIcon(SymbolIcon::icon("link"));
    cloneParent_->setIconSize(QSize(10, 10));
    connect(cloneParent_, &QToolButton::clicked, this, [this] {
        if (actions_.selectCloneParent && state_.cloneParent) {
            actions_.selectCloneParent(*state_.cloneParent);
        }
    });
    layout_->addWidget(cloneParent_);

    controlsLayout_->setContentsMargins(0, 0, 10, 0);
    controlsLayout_->setSpacing(4);
    layout_->addWidget(controls_);

    // The multiple-selection mark sits over the top-leading corner.
    mark_->setObjectName("multipleSelectionMark");
    showTintedSymbol(*mark_, "checkmark.circle.fill", QPalette::HighlightedText, 13);
    mark_->setStyleSheet("background: palette(highlight); border-radius: 7px;");
    // The mark is in no layout, so its size and position are set by hand. 14 pixels with a radius
    // of 7 make it a circle.
    mark_->setFixedSize(14, 14);
    mark_->move(6, 0);
    mark_->hide();
}

// Gives null when the control is not shown. Callers should not keep the pointer across an update,
// as a rebuild retires the widgets.
QWidget* MachineRow::controlWidget(RowControl control) const {
    for (const auto& [kind, widget] : controlWidgets_) {
        if (kind == control) return widget;
    }
    return nullptr;
}

void MachineRow::update(const MachineRowState& state, bool selected, bool multipleMark) {
    // Compared with the old state, hence before the assignment. The progress counts because the
    // installing label is written only when the controls are built: 41 to 42 percent leaves the
    // list equal but needs a new text. The test for no widgets covers the first call; a row
    // without controls merely repeats an empty rebuild.
    const bool controlsChanged = state.listControls != state_.listControls ||
                                 state.listInstallProgress != state_.listInstallProgress ||
                                 controlWidgets_.empty();
    state_ = state;
    selected_ = selected;

    tagBar_->setVisible(state.showTag);
    tagBar_->setStyleSheet(state.tagColor
                               ? QString("background: %1;").arg(QString::fromStdString(*state.tagColor))
                               : QString("background: transparent;"));
    icon_->setPixmap(machinePicture(state, QSize(kRowIconSize, kRowIconSize), false));

    QSizePolicy starPolicy = star_->sizePolicy();
    // With a star column, a hidden star keeps its room so that the names of all rows start at the
    // same place; without one, the room is given up.
    starPolicy.setRetainSizeWhenHidden(state.starColumn);
    star_->setSizePolicy(starPolicy);
    star_->setVisible(state.showStar);
    star_->setSymbol(state.favorite ? "star.fill" : "star",
                     state.favorite ? kFavoritesColor : QColor(Qt::transparent));
    star_->setToolTip(QString::fromStdString(state.starTooltip));

    name_->setText(QString::fromStdString(state.name));
    name_->setToolTip(QString::fromStdString(state.tooltip));

    // An unreadable configuration replaces the details and shows even when they are switched off.
    details_->setVisible(state.detailsLine.has_value() || state.configUnreadable.has_value());
    details_->setText(
        QString::fromStdString(state.configUnreadable.value_or(state.detailsLine.value_or(""))));
    // The event needs the details line as well, so hiding the details hides it together with its
    // scheduler warning.
    const bool showEvent = state.detailsLine.has_value() && state.nextEvent.has_value();
    const QColor eventColor =
        state.schedulerEnabled ? QColor(0x2E, 0xA0, 0x43) : QColor(0xD7, 0x2C, 0x2C);
    showNextScheduleEvent(*nextEventMark_, *nextEvent_, state.nextEvent, eventColor, showEvent);
    schedulerWarning_->setVisible(showEvent && !state.schedulerEnabled);
    if (showEvent) {
        // Readable on the row, chosen or not.
        setPaletteStyleSheet(*nextEvent_, [eventColor](const QPalette& palette) {
            return textColorStyle(readableTone(eventColor, chosenRowTint(palette), palette));
        });
        const QString tip =
            state.schedulerEnabled ? "Next Scheduled Event" : "Scheduler is disabled in settings";
        nextEvent_->setToolTip(tip);
        nextEventMark_->setToolTip(tip);
    }

    WarningBadgeView* badge =
        updateWarningBadge(warning_, state.diskWarning, state.missingPaths, this);
    // A new badge goes in at the clone button's index and so lands directly before it. A badge
    // already held stays where it is, and null leaves no badge behind in `warning_`.
    if (badge != nullptr && badge != warning_) {
        layout_->insertWidget(layout_->indexOf(cloneParent_), badge);
    }
    warning_ = badge;

    showCloneParent(*cloneParent_, state);

    mark_->setVisible(multipleMark);
    // A badge created above is a later sibling and would be drawn over the mark; raising puts the
    // mark on top again.
    mark_->raise();
    if (controlsChanged) rebuildControls();
}

void MachineRow::rebuildControls() {
    // A control's own click may have brought this change.
    for (auto& [kind, widget] : controlWidgets_) retireWidget(widget);
    controlWidgets_.clear();
    // The handlers own a copy of the name, because an action can bring an update that changes
    // `state_` before it returns.
    const std::string name = state_.name;
    // Builds one icon button. An empty action is passed on as an empty function, which is how the
    // suspended and paused symbols become buttons that do nothing.
    const auto button = [this, name](const std::function<void(const std::string&)>& action,
                                     const QString& symbol, int size, const QColor& color,
                                     const QString& tip) {
        auto* view = new IconButtonView(
            action ? std::function<void()>([action, name] { action(name); })
                   : std::function<void()>(),
            symbol, 0, size, color, controls_);
        view->setToolTip(tip);
        return view;
    };
    for (RowControl control : state_.listControls) {
        // A kind of control added later needs a case below: the pointer is used right after the
        // switch without a check.
        QWidget* widget = nullptr;
        switch (control) {
            case RowControl::installing: {
                auto* label = new QLabel(installingText(state_.listInstallProgress.value_or(0)),
                                         controls_);
                label->setFont(captionFont(*this));
                setSecondaryTextStyle(*label);
                widget = label;
                break;
            }
            case RowControl::start:
                widget = button(actions_.start, "play.fill", 24, QColor(),
                                "Start the Virtual Machine");
                break;
            case RowControl::stop:
                widget = button(actions_.stop, "power", 24, QColor(), "Stop the Virtual Machine");
                break;
            case RowControl::shutdown:
                widget = button(actions_.shutdown, "stop.fill", 24, QColor(),
                                "Shutdown the Virtual Machine");
                break;
            case RowControl::unlock:
                widget = button(actions_.unlock, "lock", 24, QColor(),
                                "Unlock the Virtual Machine");
                break;
            case RowControl::suspendedSymbol:
                widget = button({}, "powersleep", 18, kFavoritesColor,
                                "Virtual Machine is suspended");
                break;
            case RowControl::pausedSymbol:
                widget = button({}, "pause.fill", 18, kFavoritesColor, "Virtual Machine is paused");
                break;
        }
        // The four controls that act on the machine share a minimum width; the installing label
        // and the two state symbols keep their natural one.
        if (control == RowControl::start || control == RowControl::stop ||
            control == RowControl::shutdown || control == RowControl::unlock) {
            widget->setMinimumWidth(kControlWidth);
        }
        widget->setObjectName(QString("control-%1").arg(int(control)));
        controlsLayout_->addWidget(widget);
        controlWidgets_.emplace_back(control, widget);
    }
}

}  // namespace brennix
