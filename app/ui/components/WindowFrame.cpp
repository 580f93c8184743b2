#include "ui/components/WindowFrame.h"

#include <QString>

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
    if (kind.defaultSize) window.resize(kind.defaultSize->width, kind.defaultSize->height);
}

}  // namespace brennix
