#pragma once

#include <QColor>
#include <QGraphicsOpacityEffect>
#include <QPropertyAnimation>
#include <QTimer>
#include <QToolButton>
#include <functional>

namespace brennix {

// A borderless button showing one symbol at `size` points, tinted, with `padding` on every side;
// a click runs the action when there is one and does nothing otherwise.
class IconButtonView : public QToolButton {
    Q_OBJECT
public:
    IconButtonView(std::function<void()> action, const QString& systemName, qreal padding,
                   qreal size, const QColor& foregroundColor = QColor(), QWidget* parent = nullptr);

    // The favourites colour (kFavoritesColor) is followed as followTint(favoritesColor) is.
    void setSymbol(const QString& systemName, const QColor& foregroundColor = QColor());
    // Tints the symbol in a colour computed from the application's palette, now and again
    // whenever the palette changes (until the next setSymbol).
    void followTint(std::function<QColor(const QPalette&)> tint);
    QString systemName() const { return systemName_; }
    // The colour the symbol is tinted with (invalid for the theme's own colours).
    QColor foregroundColor() const { return foregroundColor_; }
    QSize sizeHint() const override;

protected:
    void showSymbol(const QString& systemName, const QColor& foregroundColor);

    std::function<void()> action_;
    QString systemName_;
    QColor foregroundColor_;
    std::function<QColor(const QPalette&)> tint_;
    int padding_;
    int size_;
};

// The same button fading out and in, once every 1.2 s, while it was created blinking. It decides
// once, when it first comes on screen; a later change to blinking starts nothing, and a change
// to not blinking makes it fully opaque at once.
class IconButtonBlinkingView : public IconButtonView {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 600;

    IconButtonBlinkingView(std::function<void()> action, const QString& systemName, qreal padding,
                           qreal size, bool isBlinking, const QColor& foregroundColor = QColor(),
                           QWidget* parent = nullptr);

    void setBlinking(bool isBlinking);
    bool isBlinking() const { return isBlinking_; }
    bool isTimerActive() const { return blinkTimer_ != nullptr && blinkTimer_->isActive(); }
    // The opacity the symbol is heading for: 1 while not blinking or visible, else 0.
    qreal targetOpacity() const { return !isBlinking_ || isVisible_ ? 1.0 : 0.0; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void toggle();
    void animateTo(qreal opacity);

    bool isBlinking_;
    bool isVisible_ = true;
    QTimer* blinkTimer_ = nullptr;
    QGraphicsOpacityEffect* effect_;
    QPropertyAnimation* animation_;
};

}  // namespace brennix
