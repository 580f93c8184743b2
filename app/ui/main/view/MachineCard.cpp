/*
 * Draws one machine as a card and keeps its widgets in step with a row state handed in from
 * outside. The constructor builds the widget tree once; after that, `update` copies the new state
 * and changes texts, colours and visibility in place, while the control buttons and state symbols
 * are made anew only when their lists differ from the last ones. Clicks leave through the actions
 * given at construction, so the card itself changes nothing about a machine. The stored state
 * feeds the click handlers and both rebuilds, so it has to be replaced before a rebuild runs.
 */
#include "ui/main/view/MachineCard.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/components/FavoritesColor.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/WarningBadgeView.h"
#include "ui/main/view/ListItemParts.h"

namespace brennix {

namespace {

QFont boldFont(QFont font) {
    font.setBold(true);
    return font;
}

}  // namespace

// The dimmed picture, clipped to a rounded rectangle.
class MachineCard::Preview : public QWidget {
public:
    explicit Preview(QWidget* parent) : QWidget(parent) { setFixedHeight(kPreviewHeight); }

    // The pixmap cannot tell what it shows, so the caller says whether it is a screen thumbnail;
    // that flag picks both the opacity and the way the picture is fitted in `paintEvent`.
    void setPicture(QPixmap picture, bool thumbnail) {
        picture_ = std::move(picture);
        thumbnail_ = thumbnail;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 10, 10);
        painter.setClipPath(clip);
        // With no picture yet, the area stays empty and the size calculation below is not reached
        // with a zero size.
        if (picture_.isNull()) return;
        painter.setOpacity(thumbnail_ ? 0.6 : 0.4);
        // A thumbnail covers the whole preview and loses what sticks out; an icon is fitted whole
        // into a square as high as the preview. A 224x140 thumbnail in a 230x140 preview grows to
        // 230x143 and starts at y = -1, while a 140x140 icon keeps its size and starts at x = 45.
        QSize size = picture_.size().scaled(
            thumbnail_ ? QSize(width(), height()) : QSize(height(), height()),
            thumbnail_ ? Qt::KeepAspectRatioByExpanding : Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2),
                           size);
        painter.drawPixmap(target, picture_);
    }

private:
    QPixmap picture_;
    bool thumbnail_ = false;
};

MachineCard::MachineCard(MachineRowActions actions, QWidget* parent)
    : QFrame(parent),
      actions_(std::move(actions)),
      preview_(new Preview(this)),
      controls_(new QWidget(this)),
      installing_(new QLabel(this)),
      star_(new IconButtonView(
          [this] {
              // The name is read from `state_` at the moment of the click, so the star follows the
              // latest update. An action left empty makes the click do nothing.
              if (actions_.toggleFavorite) actions_.toggleFavorite(state_.name);
          },
          "star", 4, 14, QColor(Qt::gray), this)),
      name_(new QLabel(this)),
      cloneParent_(new QToolButton(this)),
      warningSlot_(new QWidget(this)),
      disk_(new QLabel(this)),
      nextEventMark_(new QLabel(this)),
      nextEvent_(new QLabel(this)),
      symbols_(new QWidget(this)),
      tagDot_(new QWidget(this)) {
    setObjectName("machineCard");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(8);

    // The preview with the controls and the installation badge stacked over it.
    auto* stack = new QGridLayout;
    // The preview, the controls and the installation label share cell (0, 0). Qt draws later
    // siblings over earlier ones, so `preview_` has to be created before the other two, which the
    // member order in the class ensures.
    stack->addWidget(preview_, 0, 0);
    auto* controlsLayout = new QHBoxLayout(controls_);
    controlsLayout->setSpacing(10);
    controlsLayout->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(controls_, 0, 0, Qt::AlignCenter);
    installing_->setObjectName("installing");
    installing_->setFont(scaledFont(*this, 0.8));
    installing_->setStyleSheet(
        "background: rgba(128,128,128,0.35); border-radius: 4px; padding: 3px 6px;");
    stack->addWidget(installing_, 0, 0, Qt::AlignHCenter | Qt::AlignBottom);
    layout->addLayout(stack);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(4, 0, 4, 0);
    bar->setSpacing(6);
    star_->setObjectName("star");
    bar->addWidget(star_);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(4);
    name_->setObjectName("machineName");
    name_->setFont(boldFont(scaledFont(*this, 1.1)));
    // Plain text keeps a name that contains markup characters from being rendered as rich text.
    name_->setTextFormat(Qt::PlainText);
    // The ignored width hint stops a long name from widening the card; the stretch below gives the
    // label what room is left, and the minimum width keeps a little of it visible.
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    name_->setMinimumWidth(40);
    title->addWidget(name_, 1);
    cloneParent_->setObjectName("cloneParent");
    setSecondaryTextStyle(*cloneParent_);
    cloneParent_->setAutoRaise(true);
    cloneParent_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    cloneParent_->setIcon(SymbolIcon::icon("link"));
    cloneParent_->setIconSize(QSize(10, 10));
    cloneParent_->setFont(scaledFont(*this, 0.85));
    connect(cloneParent_, &QToolButton::clicked, this, [this] {
        if (actions_.selectCloneParent && state_.cloneParent) {
            actions_.selectCloneParent(*state_.cloneParent);
        }
    });
    title->addWidget(cloneParent_);
    // The slot starts empty and holds the badge's place in the title line; `update` puts a badge
    // in when there is one to show.
    auto* warningLayout = new QHBoxLayout(warningSlot_);
    warningLayout->setContentsMargins(0, 0, 0, 0);
    title->addWidget(warningSlot_);
    texts->addLayout(title);
    auto* details = new QHBoxLayout;
    details->setSpacing(8);
    disk_->setObjectName("diskText");
    setSecondaryTextStyle(*disk_);
    disk_->setFont(scaledFont(*this, 0.8));
    nextEvent_->setObjectName("nextEvent");
    setSecondaryTextStyle(*nextEvent_);
    nextEvent_->setFont(scaledFont(*this, 0.8));
    details->addWidget(disk_);
    details->addStretch();
    nextEventMark_->setObjectName("nextEventMark");
    details->addWidget(nextEventMark_);
    details->addWidget(nextEvent_);
    texts->addLayout(details);
    bar->addLayout(texts, 1);
    auto* symbolsLayout = new QHBoxLayout(symbols_);
    symbolsLayout->setContentsMargins(0, 0, 0, 0);
    symbolsLayout->setSpacing(2);
    bar->addWidget(symbols_);
    tagDot_->setObjectName("tagDot");
    tagDot_->setFixedSize(10, 10);
    bar->addWidget(tagDot_);
    layout->addLayout(bar);
}

// Returns null for a control the card does not show now. The pointer holds only until the next
// rebuild of the controls, which retires the widgets.
QWidget* MachineCard::controlWidget(RowControl control) const {
    for (const auto& [kind, widget] : controlWidgets_) {
        if (kind == control) return widget;
    }
    return nullptr;
}

// The second argument, the selection, is unnamed because the card draws nothing from it.
void MachineCard::update(const MachineRowState& state, bool) {
    // Both comparisons need the old `state_`, so they stand before the assignment. `built_` makes
    // the first call rebuild whatever the lists hold.
    const bool controlsChanged = !built_ || state.cardControls != state_.cardControls;
    const bool symbolsChanged = !built_ || state.cardSymbols != state_.cardSymbols;
    state_ = state;
    built_ = true;

    preview_->setPicture(machinePicture(state, QSize(224, kPreviewHeight), true),
                         state.thumbnail.has_value());
    installing_->setVisible(state.cardInstallProgress.has_value());
    if (state.cardInstallProgress) installing_->setText(installingText(*state.cardInstallProgress));

    star_->setVisible(state.showStar);
    star_->setSymbol(state.favorite ? "star.fill" : "star",
                     state.favorite ? kFavoritesColor : QColor(Qt::gray));
    star_->setToolTip(QString::fromStdString(state.starTooltip));
    name_->setText(QString::fromStdString(state.name));
    name_->setToolTip(QString::fromStdString(state.tooltip));

    showCloneParent(*cloneParent_, state);

    // A null result means there is nothing to warn about and hides the slot. Only a badge not held
    // before is added to the layout; one that was merely brought up to date is in it already.
    WarningBadgeView* badge =
        updateWarningBadge(warning_, state.diskWarning, state.missingPaths, warningSlot_);
    if (badge != nullptr && badge != warning_) warningSlot_->layout()->addWidget(badge);
    warning_ = badge;
    warningSlot_->setVisible(warning_ != nullptr);

    const bool details = state.detailsLine.has_value();
    // An unreadable configuration takes over the disk label and shows even while the details are
    // off; otherwise the label needs both the details and a disk text that is not empty.
    disk_->setVisible((details && !state.diskText.empty()) || state.configUnreadable);
    disk_->setText(QString::fromStdString(state.configUnreadable.value_or(state.diskText)));
    QColor eventColor = secondaryTextColor(palette());
    showNextScheduleEvent(*nextEventMark_, *nextEvent_, state.nextEvent, eventColor, details);

    tagDot_->setVisible(state.showTag && state.tagColor.has_value());
    if (state.tagColor) {
        // Half of the fixed 10-pixel size as the radius turns the square into a round dot.
        tagDot_->setStyleSheet(QString("background: %1; border-radius: 5px;")
                                   .arg(QString::fromStdString(*state.tagColor)));
    }
    // The rebuilds read `state_`, not the argument, and so come after it has been replaced.
    if (controlsChanged) rebuildControls();
    if (symbolsChanged) rebuildSymbols();
}

void MachineCard::rebuildControls() {
    // A control's own click may have brought this change.
    for (auto& [kind, widget] : controlWidgets_) retireWidget(widget);
    controlWidgets_.clear();
    // Each handler below keeps its own copy of the name, since an action may lead to an update
    // that overwrites `state_` while the handler is still running.
    const std::string name = state_.name;
    for (RowControl control : state_.cardControls) {
        std::function<void(const std::string&)> action;
        QString symbol;
        QString tip;
        switch (control) {
            case RowControl::start:
                action = actions_.start, symbol = "play.fill", tip = "Start the Virtual Machine";
                break;
            case RowControl::unlock:
                action = actions_.unlock, symbol = "lock.fill", tip = "Unlock the Virtual Machine";
                break;
            case RowControl::shutdown:
                action = actions_.shutdown, symbol = "stop.fill",
                tip = "Shutdown the Virtual Machine";
                break;
            case RowControl::stop:
                action = actions_.stop, symbol = "power.circle.fill",
                tip = "Stop the Virtual Machine";
                break;
            // Kinds of control without a case here get no button on the card.
            default:
                continue;
        }
        // Without an action the button receives an empty function rather than a wrapper, because
        // calling an empty `action` through the wrapper would throw.
        auto* button = new IconButtonView(
            action ? std::function<void()>([action, name] { action(name); })
                   : std::function<void()>(),
            symbol, 8, 35, QColor(), controls_);
        button->setToolTip(tip);
        button->setObjectName(QString("control-%1").arg(int(control)));
        controls_->layout()->addWidget(button);
        controlWidgets_.emplace_back(control, button);
    }
}

void MachineCard::rebuildSymbols() {
    // These symbols have no click action, so they can be deleted at once instead of being retired
    // as the controls are. Only direct children are listed: deleting one also deletes what it
    // contains, and listing the inner widgets too would delete them twice.
    qDeleteAll(symbols_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
    for (RowControl control : state_.cardSymbols) {
        // The list is taken to hold just two kinds: whatever is not the suspended symbol is drawn
        // as paused.
        const bool suspended = control == RowControl::suspendedSymbol;
        auto* symbol = new IconButtonView({}, suspended ? "powersleep" : "pause.fill", 0, 10,
                                          kFavoritesColor, symbols_);
        symbol->setToolTip(suspended ? "Virtual Machine is suspended" : "Virtual Machine is paused");
        symbols_->layout()->addWidget(symbol);
    }
}

void MachineCard::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor outline(Qt::gray);
    outline.setAlphaF(0.5);
    painter.setPen(QPen(outline, 1));
    // The inset keeps the outline off the widget's edge: a 250x200 card gets a 244x194 rectangle
    // starting at (3, 3). Child widgets paint after this and lie over it.
    painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 12, 12);
}

}  // namespace brennix
