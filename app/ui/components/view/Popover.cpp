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

QPoint Popover::placement() const {
    if (anchor_ == nullptr) return pos();
    const QSize size = sizeHint().expandedTo(minimumSize());
    const QRect anchorRect(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
    QPoint at;
    switch (edge_) {
        case Edge::below:
            at = {anchorRect.center().x() - size.width() / 2, anchorRect.bottom() + 4};
            break;
        case Edge::above:
            at = {anchorRect.center().x() - size.width() / 2, anchorRect.top() - size.height() - 4};
            break;
        case Edge::leading:
            at = {anchorRect.left() - size.width() - 4,
                  anchorRect.center().y() - size.height() / 2};
            break;
        case Edge::trailing:
            at = {anchorRect.right() + 4, anchorRect.center().y() - size.height() / 2};
            break;
    }
    if (QScreen* screen = anchor_->screen()) {
        const QRect available = screen->availableGeometry();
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
