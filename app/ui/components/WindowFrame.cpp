/*
 * Sizes top-level windows from the entry of their kind and fits them to the screen they stand on.
 * The constructor names and titles the window, then leaves its size to applyFrame, which takes any
 * other top-level widget as well. keepOnScreen works from the window's present geometry alone, so
 * it can run before the window is shown and again afterwards.
 */
#include "ui/components/WindowFrame.h"

#include <QApplication>
#include <QScreen>
#include <QString>
#include <QStyle>
#include <algorithm>

namespace brennix {

WindowFrame::WindowFrame(const WindowKind& kind, const std::optional<nlohmann::json>& value,
                         QWidget* parent)
    : QWidget(parent, Qt::Window) {
    setObjectName(QString::fromStdString(kind.id));
    setWindowTitle(QString::fromStdString(brennix::windowTitle(kind.id, value)));
    applyFrame(*this, kind);
}

void WindowFrame::applyFrame(QWidget& window, const WindowKind& kind) {
    const QSize frame(kind.frameSize.width, kind.frameSize.height);
    switch (kind.frame) {
        case WindowFrameKind::fixed:
            window.setFixedSize(frame);
            break;
        case WindowFrameKind::minimum:
            window.setMinimumSize(frame);
            window.resize(frame);
            break;
        case WindowFrameKind::none:
            break;
    }
    // Comes after the switch, so a default size wins over the minimum as the opening size. For
    // "vm-view", whose frame is none, it is the only size set: 1024 by 768.
    if (kind.defaultSize) window.resize(kind.defaultSize->width, kind.defaultSize->height);
}

void WindowFrame::keepOnScreen(QWidget& window) {
    QScreen* shownOn = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    if (shownOn == nullptr || window.isFullScreen() || window.isMaximized()) return;
    const QRect available = shownOn->availableGeometry();
    if (available.isEmpty()) return;
    QSize decorations = window.frameGeometry().size() - window.geometry().size();
    // A window that has not been framed yet measures no decorations, so the style's title bar
    // height stands in. A visible window without decorations keeps zero.
    if (decorations.isNull() && !window.isVisible()) {
        decorations = QSize(0, window.style()->pixelMetric(QStyle::PM_TitleBarHeight));
    }
    const QRect framed(window.pos(), window.size() + decorations);
    if (available.contains(framed)) return;
    const QSize room = (available.size() - decorations).expandedTo(QSize(1, 1));
    // What the content needs stays; only the window's own minimum gives way.
    const QSize least =
        window.minimumSize().boundedTo(room).expandedTo(window.minimumSizeHint());
    // Read before the minimum changes below: once that is lowered, a fixed window would no longer
    // look fixed and would keep its old maximum.
    const bool fixed = window.minimumSize() == window.maximumSize();
    if (least != window.minimumSize()) window.setMinimumSize(least);
    if (fixed) window.setMaximumSize(least);
    const QSize size = window.size().boundedTo(room).expandedTo(least);
    if (size != window.size()) window.resize(size);
    const QSize outer = size + decorations;
    // right() is the last pixel inside the area, hence the + 1. With an area from 0 to 1919 and an
    // outer width of 800, an x of 1500 becomes 1120. The inner max keeps the upper bound from
    // falling below the lower one, which std::clamp requires; a window wider than the area lands
    // at its left edge.
    window.move(std::clamp(window.x(), available.left(),
                           std::max(available.left(), available.right() + 1 - outer.width())),
                std::clamp(window.y(), available.top(),
                           std::max(available.top(), available.bottom() + 1 - outer.height())));
}

}  // namespace brennix
