#pragma once

#include <QLabel>
#include <QVariantAnimation>
#include <QWidget>

namespace brennix {

// A busy indicator: a gear turning once every 2 s, with a text under it. It turns from the
// moment it comes on screen for as long as it is shown.
class LoaderView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kGearSide = 50;
    static constexpr int kTurnMs = 2000;

    explicit LoaderView(const QString& text, QWidget* parent = nullptr);

    QString text() const { return label_->text(); }
    void setText(const QString& text) { label_->setText(text); }
    // The gear's angle in degrees, 0 up to 360.
    qreal rotation() const { return rotation_; }
    bool isTurning() const { return animation_->state() == QAbstractAnimation::Running; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    class Gear;

    QLabel* label_;
    Gear* gear_;
    QVariantAnimation* animation_;
    qreal rotation_ = 0;
};

}  // namespace brennix
