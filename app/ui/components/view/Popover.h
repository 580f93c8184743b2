#pragma once

#include <QFrame>
#include <QPointer>

namespace brennix {

// A frame that floats beside a widget (its anchor) and closes on a click outside it, on a
// second click on its anchor (which does not open it again), on Escape, and when the anchor
// goes away. The caller fills `content()`'s layout and calls `showAt`.
class Popover : public QFrame {
    Q_OBJECT
public:
    enum class Edge { below, above, leading, trailing };

    explicit Popover(QWidget* anchor, Edge edge = Edge::below);

    QWidget* anchor() const { return anchor_; }
    // Places the popover at its anchor's edge, inside the anchor's screen, and shows it.
    void showAt();
    // Places without showing (also used by showAt).
    QPoint placement() const;

signals:
    void closed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QPointer<QWidget> anchor_;
    Edge edge_;
};

// Shows `content` in a popover below `anchor`, deleted when closed, after closing the one
// `current` holds; `current` then holds the new one.
void openContentPopover(QPointer<Popover>& current, QWidget& anchor, QWidget* content);

}  // namespace brennix
