/*
 * Shows a symbol on a flat tool button that runs a stored callback when clicked, and adds a
 * variant that blinks by fading its opacity. A symbol has either a fixed colour or a tint function
 * evaluated against the palette; both end in showSymbol. The blinking is driven by a timer created
 * on show and dropped on hide, each tick flipping isVisible_ and starting a fade.
 */
#include "ui/components/view/IconButtonView.h"

#include <QShowEvent>
#include <cmath>

#include "ui/components/FavoritesColor.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix {

IconButtonView::IconButtonView(std::function<void()> action, const QString& systemName,
                               qreal padding, qreal size, const QColor& foregroundColor,
                               QWidget* parent)
    : QToolButton(parent),
      action_(std::move(action)),
      padding_(int(std::lround(padding))),
      size_(int(std::lround(size))) {
    setAutoRaise(true);
    // Reachable with the Tab key, while a click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    setIconSize(QSize(size_, size_));
    setContentsMargins(padding_, padding_, padding_, padding_);
    setSymbol(systemName, foregroundColor);
    connect(this, &QToolButton::clicked, this, [this] {
        if (action_) action_();
    });
}

void IconButtonView::setSymbol(const QString& systemName, const QColor& foregroundColor) {
    // Ends an earlier followTint: its palette callback finds tint_ empty and leaves the fixed
    // colour set below alone.
    tint_ = nullptr;
    // A favourite's star takes the favourites colour of the appearance shown, and follows it.
    if (foregroundColor == kFavoritesColor) {
        // Set before followTint, whose callback reads the name from the member.
        systemName_ = systemName;
        followTint(favoritesColor);
        return;
    }
    showSymbol(systemName, foregroundColor);
}

void IconButtonView::followTint(std::function<QColor(const QPalette&)> tint) {
    tint_ = std::move(tint);
    // The callback reads systemName_ and tint_ when it runs, so it uses the symbol and tint of
    // that moment, not those of the registration.
    followPalette(*this, "tint", [this](const QPalette& palette) {
        if (tint_) showSymbol(systemName_, tint_(palette));
    });
}

void IconButtonView::showSymbol(const QString& systemName, const QColor& foregroundColor) {
    systemName_ = systemName;
    foregroundColor_ = foregroundColor;
    // An invalid colour means no tint: the icon is then taken as SymbolIcon supplies it.
    setIcon(foregroundColor.isValid() ? SymbolIcon::tinted(systemName, foregroundColor, size_)
                                      : SymbolIcon::icon(systemName));
    setAccessibleName(systemName);
}

// Keeps room for the icon, its padding on both sides and 4 pixels more, unless the base hint is
// larger: size 24 with padding 0 asks for at least 28 by 28.
QSize IconButtonView::sizeHint() const {
    const QSize base = QToolButton::sizeHint();
    return {std::max(base.width(), size_ + 2 * padding_ + 4),
            std::max(base.height(), size_ + 2 * padding_ + 4)};
}

IconButtonBlinkingView::IconButtonBlinkingView(std::function<void()> action,
                                               const QString& systemName, qreal padding, qreal size,
                                               bool isBlinking, const QColor& foregroundColor,
                                               QWidget* parent)
    : IconButtonView(std::move(action), systemName, padding, size, foregroundColor, parent),
      isBlinking_(isBlinking),
      effect_(new QGraphicsOpacityEffect(this)),
      animation_(new QPropertyAnimation(effect_, "opacity", this)) {
    effect_->setOpacity(1.0);
    setGraphicsEffect(effect_);
    // A fade lasts as long as the timer's interval, so one ends about when the next tick starts
    // another.
    animation_->setDuration(kIntervalMs);
    animation_->setEasingCurve(QEasingCurve::InOutSine);
}

void IconButtonBlinkingView::setBlinking(bool isBlinking) {
    isBlinking_ = isBlinking;
    // Stopping the fade alone would leave the button at a half-faded opacity. The timer may run on
    // until the button is hidden; toggle then flips isVisible_ without animating.
    if (!isBlinking_) {
        animation_->stop();
        effect_->setOpacity(1.0);
    }
}

void IconButtonBlinkingView::showEvent(QShowEvent* event) {
    IconButtonView::showEvent(event);
    // Show events can repeat without a hide in between; the check for a present timer prevents a
    // second one from ticking alongside.
    if (!isBlinking_ || blinkTimer_ != nullptr) return;
    blinkTimer_ = new QTimer(this);
    blinkTimer_->setInterval(kIntervalMs);
    connect(blinkTimer_, &QTimer::timeout, this, &IconButtonBlinkingView::toggle);
    blinkTimer_->start();
}

void IconButtonBlinkingView::hideEvent(QHideEvent* event) {
    IconButtonView::hideEvent(event);
    if (blinkTimer_ == nullptr) return;
    blinkTimer_->stop();
    blinkTimer_->deleteLater();
    // Cleared so that the next showEvent creates a new timer. isVisible_ and the opacity go back
    // to their starting values, so blinking begins again from the fully opaque state.
    blinkTimer_ = nullptr;
    isVisible_ = true;
    animation_->stop();
    effect_->setOpacity(1.0);
}

void IconButtonBlinkingView::toggle() {
    isVisible_ = !isVisible_;
    if (isBlinking_) animateTo(targetOpacity());
}

void IconButtonBlinkingView::animateTo(qreal opacity) {
    animation_->stop();
    // Starts from the opacity reached so far, so a fade cut short by the next tick goes on without
    // a jump.
    animation_->setStartValue(effect_->opacity());
    animation_->setEndValue(opacity);
    animation_->start();
}

}  // namespace brennix
