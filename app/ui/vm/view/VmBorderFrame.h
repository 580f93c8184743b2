#pragma once

#include <QColor>
#include <QWidget>

namespace brennix {

// The frame in a machine's colour around the content of its window, drawn inside the window
// (window managers do not let applications colour their decorations): a rounded line of
// kWidth pixels, with the content inset by that much while it shows.
class VmBorderFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 4;
    static constexpr int kRadius = 5;

    explicit VmBorderFrame(QWidget* parent = nullptr);

    // Shows the frame in `color`, or removes it.
    void apply(bool shown, const QColor& color);
    bool isFrameShown() const { return shown_; }
    QColor frameColor() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool shown_ = false;
    QColor color_;
};

}  // namespace brennix
