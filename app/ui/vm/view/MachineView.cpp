#include "ui/vm/view/MachineView.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <mutex>

#include "platform/virt/Machine.h"
#include "platform/virt/MachineQueue.h"
#include "ui/vm/model/VmWindowLogic.h"

namespace brennix {

// What a frame listener reaches on the source's thread: the view while it exists.
struct MachineView::Relay {
    std::mutex mutex;
    MachineView* view = nullptr;

    void frameArrived() {
        std::lock_guard lock(mutex);
        if (!view) return;
        QMetaObject::invokeMethod(
            view,
            [view = view] {
                view->update();
                emit view->frameArrived();
            },
            Qt::QueuedConnection);
    }
};

MachineView::MachineView(QWidget* parent) : QWidget(parent), relay_(std::make_shared<Relay>()) {
    relay_->view = this;
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(160, 120);
    resizeTimer_.setSingleShot(true);
    resizeTimer_.setInterval(kResizeSettleMs);
    connect(&resizeTimer_, &QTimer::timeout, this, &MachineView::requestGuestSize);
}

MachineView::~MachineView() {
    {
        std::lock_guard lock(relay_->mutex);
        relay_->view = nullptr;
    }
    unbind();
}

void MachineView::bind(std::shared_ptr<Machine> machine, std::shared_ptr<FrameSource> source,
                       bool reconfiguresDisplay) {
    unbind();
    machine_ = machine;
    reconfiguresDisplay_ = reconfiguresDisplay;
    source_ = std::move(source);
    if (!source_) return;
    source_->acquire();
    listenerId_ = source_->addFrameListener(
        [relay = relay_](const std::shared_ptr<const Framebuffer>&) { relay->frameArrived(); });
    if (reconfiguresDisplay_ && isVisible()) resizeTimer_.start();
    update();
}

void MachineView::unbind() {
    resizeTimer_.stop();
    if (translator_.holdsAnything()) sendInput(translator_.releaseAll());
    if (source_) {
        source_->removeFrameListener(listenerId_);
        source_->release();
    }
    source_.reset();
    listenerId_ = 0;
    machine_.reset();
    update();
}

QRectF MachineView::frameRect() const {
    if (!source_) return {};
    const auto frame = source_->latestFrame();
    if (!frame) return {};
    return letterboxRect(QSize(frame->width, frame->height), QSizeF(size()));
}

void MachineView::sendInput(std::vector<InputEvent> events) {
    if (events.empty()) return;
    const auto machine = machine_.lock();
    if (!machine) return;
    std::weak_ptr<Machine> weakMachine = machine;
    machine->sharedQueue()->async(
        [weakMachine, source = source_, events = std::move(events)]() mutable {
            const auto live = weakMachine.lock();
            if (!live) return;
            // A machine that is not running refuses input; nobody waits for the answer. Once
            // the machine has the input, the pictures of what it changes are asked for.
            live->sendInput(std::move(events), [source](const Outcome&) {
                if (source) source->inputSent();
            });
        });
}

bool MachineView::event(QEvent* event) {
    // While the guest has the keyboard, the window's own shortcuts are keys for the guest.
    if (event->type() == QEvent::ShortcutOverride && isBound()) {
        event->accept();
        return true;
    }
    // Tab and Backtab are keys for the guest, not focus moves.
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
    }
    return QWidget::event(event);
}

void MachineView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!source_) return;
    const auto frame = source_->latestFrame();
    if (!frame || frame->width <= 0 || frame->height <= 0 ||
        frame->pixels.size() < static_cast<std::size_t>(frame->width) * frame->height * 4) {
        return;
    }
    // The frame's bytes are drawn in place; `frame` keeps them alive while painting.
    const QImage image(frame->pixels.data(), frame->width, frame->height, frame->width * 4,
                       QImage::Format_RGBX8888);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(letterboxRect(image.size(), QSizeF(size())), image);
}

void MachineView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (reconfiguresDisplay_ && isBound()) resizeTimer_.start();
}

void MachineView::requestGuestSize() {
    if (!source_ || !reconfiguresDisplay_) return;
    const qreal ratio = devicePixelRatioF();
    source_->requestSize(qRound(width() * ratio), qRound(height() * ratio));
}

void MachineView::keyEvent(QKeyEvent* event, bool down) {
    if (!isBound()) {
        event->ignore();
        return;
    }
    if (!down && event->isAutoRepeat()) return;
    std::optional<int> evdev;
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        evdev = QtInputTranslator::evdevFromXcbScanCode(event->nativeScanCode());
    }
    sendInput(translator_.key(evdev, event->key(), down));
    event->accept();
}

void MachineView::keyPressEvent(QKeyEvent* event) { keyEvent(event, true); }
void MachineView::keyReleaseEvent(QKeyEvent* event) { keyEvent(event, false); }

void MachineView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    auto events = translator_.pointer(event->position(), frameRect());
    auto pressed = translator_.button(event->button(), true);
    events.insert(events.end(), pressed.begin(), pressed.end());
    sendInput(std::move(events));
}

void MachineView::mouseReleaseEvent(QMouseEvent* event) {
    auto events = translator_.pointer(event->position(), frameRect());
    auto released = translator_.button(event->button(), false);
    events.insert(events.end(), released.begin(), released.end());
    sendInput(std::move(events));
}

void MachineView::mouseMoveEvent(QMouseEvent* event) {
    const QRectF frame = frameRect();
    trackPointer(event->position(), frame);
    sendInput(translator_.pointer(event->position(), frame));
}

void MachineView::trackPointer(QPointF position, const QRectF& frame) {
    if (frame.width() <= 0 || frame.height() <= 0 || !frame.contains(position)) return;
    pointer_->moveTo((position.x() - frame.left()) / frame.width(),
                     (position.y() - frame.top()) / frame.height());
}

void MachineView::wheelEvent(QWheelEvent* event) {
    auto events = translator_.pointer(event->position(), frameRect());
    auto clicks = translator_.wheel(event->angleDelta());
    events.insert(events.end(), clicks.begin(), clicks.end());
    sendInput(std::move(events));
    event->accept();
}

void MachineView::focusOutEvent(QFocusEvent* event) {
    sendInput(translator_.releaseAll());
    QWidget::focusOutEvent(event);
}

}  // namespace brennix
