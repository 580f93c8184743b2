#include "ui/components/view/Popover.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace brennix {

Popover::Popover(QWidget* anchor, Edge edge)
    : QFrame(anchor, Qt::Popup), anchor_(anchor), edge_(edge) {
    setObjectName("popover");
    setFrameShape(QFrame::StyledPanel);
    setAttribute(Qt::WA_DeleteOnClose);
    if (anchor != nullptr) {
        // Deleting the anchor deletes this child too; hiding it closes the popover.
        connect(anchor, &QObject::destroyed, this, [this] { close(); });
    }
}

namespace {

using Edge = Popover::Edge;

QPoint placedAt(Edge edge, const QRect& anchor, const QSize& size) {
    switch (edge) {
        case Edge::below:
            return {anchor.center().x() - size.width() / 2, anchor.bottom() + 4};
        case Edge::above:
            return {anchor.center().x() - size.width() / 2, anchor.top() - size.height() - 4};
        case Edge::leading:
            return {anchor.left() - size.width() - 4, anchor.center().y() - size.height() / 2};
        case Edge::trailing:
            return {anchor.right() + 4, anchor.center().y() - size.height() / 2};
    }
    return anchor.topLeft();
}

Edge oppositeEdge(Edge edge) {
    switch (edge) {
        case Edge::below:
            return Edge::above;
        case Edge::above:
            return Edge::below;
        case Edge::leading:
            return Edge::trailing;
        case Edge::trailing:
            return Edge::leading;
    }
    return edge;
}

// Whether a popover at `at` stays clear of the far side of `available` on its edge's axis.
bool fitsOnItsSide(Edge edge, const QPoint& at, const QSize& size, const QRect& available) {
    switch (edge) {
        case Edge::below:
            return at.y() + size.height() - 1 <= available.bottom();
        case Edge::above:
            return at.y() >= available.top();
        case Edge::leading:
            return at.x() >= available.left();
        case Edge::trailing:
            return at.x() + size.width() - 1 <= available.right();
    }
    return true;
}

}  // namespace

QPoint Popover::placement() const {
    if (anchor_ == nullptr) return pos();
    const QSize size = sizeHint().expandedTo(minimumSize());
    const QRect anchorRect(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
    QPoint at = placedAt(edge_, anchorRect, size);
    if (QScreen* screen = anchor_->screen()) {
        const QRect available = screen->availableGeometry();
        // Without room on its own side the popover goes to the opposite one where that has
        // room: clamped into the screen instead, it would cover its own anchor.
        if (!fitsOnItsSide(edge_, at, size, available)) {
            const Edge opposite = oppositeEdge(edge_);
            const QPoint flipped = placedAt(opposite, anchorRect, size);
            if (fitsOnItsSide(opposite, flipped, size, available)) at = flipped;
        }
        at.setX(std::clamp(at.x(), available.left(),
                           std::max(available.left(), available.right() - size.width())));
        at.setY(std::clamp(at.y(), available.top(),
                           std::max(available.top(), available.bottom() - size.height())));
    }
    return at;
}

void Popover::showAt() {
    adjustSize();
    move(placement());
    show();
}

void Popover::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(event);
}

void Popover::mousePressEvent(QMouseEvent* event) {
    // A press outside closes the popup; one on the anchor must not reach the anchor again, or it
    // would open the popover anew.
    if (!rect().contains(event->position().toPoint()) && anchor_ != nullptr) {
        const QPoint onAnchor = anchor_->mapFromGlobal(event->globalPosition().toPoint());
        if (anchor_->rect().contains(onAnchor)) setAttribute(Qt::WA_NoMouseReplay);
    }
    QFrame::mousePressEvent(event);
}

void Popover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    emit closed();
    if (testAttribute(Qt::WA_DeleteOnClose)) deleteLater();
}

void openContentPopover(QPointer<Popover>& current, QWidget& anchor, QWidget* content) {
    if (current) current->close();
    auto* popover = new Popover(&anchor, Popover::Edge::below);
    popover->setAttribute(Qt::WA_DeleteOnClose);
    current = popover;
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(0, 0, 0, 0);
    content->setParent(popover);
    layout->addWidget(content);
    popover->showAt();
}

}  // namespace brennix
