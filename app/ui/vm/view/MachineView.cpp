/*
 * Paints the newest frame of the bound source and turns Qt key, mouse and wheel events into
 * batches of guest input. Frames are announced on the source's thread, and the relay posts the
 * repaint to the main thread. Input passes through the translator to sendInput(), which hands it
 * to the machine's queue. A non-modifier key press first waits in pendingPress_ until its release,
 * the tap clock or other input settles how it is sent, so code that sends keys or buttons flushes
 * it first.
 */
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

namespace {

// When a key event happened: its own time when the platform gave one, else now by `clock`.
std::chrono::milliseconds eventTime(const QKeyEvent& event, const TapClock& clock) {
    if (event.timestamp() != 0) return std::chrono::milliseconds(event.timestamp());
    return clock.now();
}

}  // namespace

// What a frame listener reaches on the source's thread: the view while it exists.
struct MachineView::Relay {
    std::mutex mutex;
    MachineView* view = nullptr;

    void frameArrived() {
        // The destructor clears the pointer under the same mutex, so the view cannot go away
        // between the check and the post. The view is also the context of the queued call, so Qt
        // drops the call if the view is destroyed before it runs.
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
    tapClock_->cancel();
    {
        std::lock_guard lock(relay_->mutex);
        relay_->view = nullptr;
    }
    unbind();
}

void MachineView::bind(std::shared_ptr<Machine> machine, std::shared_ptr<FrameSource> source,
                       bool reconfiguresDisplay) {
    // The old binding goes first, while listenerId_ and machine_ still belong to it: its guest
    // gets the key releases and its source loses the listener.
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
    // The releases have to go out before machine_ and source_ are reset, or the guest would keep
    // the keys held.
    sendInput(releaseEverything());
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
    // The queued job holds the machine weakly, so waiting input does not keep it alive. It holds
    // the source strongly, so inputSent() can still be called after an unbind.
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

void MachineView::setTapClock(std::shared_ptr<TapClock> clock) {
    // The waiting press carries a clockAt of the old clock and a call scheduled on it, so neither
    // may survive the swap.
    sendPendingPress();
    tapClock_ = std::move(clock);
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
    // QImage reads the buffer without a size check, so a short frame leaves the view black. A 1920
    // × 1080 frame needs 8294400 bytes; the cast keeps the product from being computed as int.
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
    event->accept();
    // The guest repeats a key it sees held by itself.
    if (event->isAutoRepeat()) return;
    std::optional<int> evdev;
    // Only on xcb is the native scan code read as an X11 keycode; elsewhere evdev stays empty and
    // the translator has the Qt key alone.
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        evdev = QtInputTranslator::evdevFromXcbScanCode(event->nativeScanCode());
    }
    const auto at = eventTime(*event, *tapClock_);
    // A press at 1000 ms that is still waiting when its release comes at 1080 ms goes out with
    // that release as one batch, with a hold of 80 ms. Where evdev is empty on both sides, the Qt
    // key alone decides the match.
    if (!down && pendingPress_ && pendingPress_->evdev == evdev &&
        pendingPress_->qtKey == event->key()) {
        sendInput(takePendingTap(at));
        return;
    }
    sendPendingPress();
    auto events = translator_.key(evdev, event->key(), down);
    if (events.empty()) return;
    const std::string name = events.front().name;
    if (!down) {
        // The hold runs from the press event, not from when the guest got the key: pressed at 1000
        // ms and released at 1400 ms gives 400, though the key went down at about 1150. Without a
        // recorded press, as after a focus loss, it is zero.
        const auto pressed = pressedAt_.find(name);
        std::vector<InputEvent> release;
        InputEvent::appendRelease(
            release, std::move(events), name,
            pressed == pressedAt_.end() ? std::chrono::milliseconds{0} : at - pressed->second);
        if (pressed != pressedAt_.end()) pressedAt_.erase(pressed);
        sendInput(std::move(release));
        return;
    }
    pressedAt_[name] = at;
    if (InputEvent::isModifierKey(name)) {
        sendInput(std::move(events));
        return;
    }
    pendingPress_ =
        PendingPress{std::move(events), name, evdev, event->key(), at, tapClock_->now()};
    tapClock_->callAfter(std::chrono::milliseconds(kTapMs), [this] { sendPendingPress(); });
}

// The entry in pressedAt_ stays, because the key is still down and its release needs the press
// time.
void MachineView::sendPendingPress() {
    tapClock_->cancel();
    if (!pendingPress_) return;
    auto events = std::move(pendingPress_->events);
    pendingPress_.reset();
    sendInput(std::move(events));
}

std::vector<InputEvent> MachineView::takePendingTap(
    std::optional<std::chrono::milliseconds> releasedAt) {
    tapClock_->cancel();
    if (!pendingPress_) return {};
    PendingPress press = std::move(*pendingPress_);
    pendingPress_.reset();
    pressedAt_.erase(press.name);
    std::vector<InputEvent> events = std::move(press.events);
    // A release event is measured against the press event's time; without one, as when the focus
    // goes, the tap clock measures both ends.
    InputEvent::appendRelease(
        events, translator_.key(press.evdev, press.qtKey, false), press.name,
        releasedAt ? *releasedAt - press.at : tapClock_->now() - press.clockAt);
    return events;
}

std::vector<InputEvent> MachineView::releaseEverything() {
    std::vector<InputEvent> events;
    // The waiting press comes first, since the guest has not seen it go down yet; taking it also
    // reports the key up to the translator before releaseAll() runs.
    if (pendingPress_) events = takePendingTap(std::nullopt);
    pressedAt_.clear();
    auto rest = translator_.releaseAll();
    events.insert(events.end(), rest.begin(), rest.end());
    return events;
}

void MachineView::keyPressEvent(QKeyEvent* event) { keyEvent(event, true); }
void MachineView::keyReleaseEvent(QKeyEvent* event) { keyEvent(event, false); }

void MachineView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    sendPendingPress();
    auto events = translator_.pointer(event->position(), frameRect());
    auto pressed = translator_.button(event->button(), true);
    events.insert(events.end(), pressed.begin(), pressed.end());
    sendInput(std::move(events));
}

void MachineView::mouseReleaseEvent(QMouseEvent* event) {
    sendPendingPress();
    auto events = translator_.pointer(event->position(), frameRect());
    auto released = translator_.button(event->button(), false);
    events.insert(events.end(), released.begin(), released.end());
    sendInput(std::move(events));
}

// A move does not flush a waiting press, so moving the mouse during a tap does not turn it into a
// hold.
void MachineView::mouseMoveEvent(QMouseEvent* event) {
    const QRectF frame = frameRect();
    trackPointer(event->position(), frame);
    sendInput(translator_.pointer(event->position(), frame));
}

void MachineView::trackPointer(QPointF position, const QRectF& frame) {
    if (frame.width() <= 0 || frame.height() <= 0 || !frame.contains(position)) return;
    // Stored as fractions of the frame: x 300 in a frame that starts at 100 and is 800 wide gives
    // 0.25.
    pointer_->moveTo((position.x() - frame.left()) / frame.width(),
                     (position.y() - frame.top()) / frame.height());
}

void MachineView::wheelEvent(QWheelEvent* event) {
    sendPendingPress();
    auto events = translator_.pointer(event->position(), frameRect());
    auto clicks = translator_.wheel(event->angleDelta());
    events.insert(events.end(), clicks.begin(), clicks.end());
    sendInput(std::move(events));
    event->accept();
}

void MachineView::focusOutEvent(QFocusEvent* event) {
    // Later key releases go to whichever widget has the focus then, so the guest would otherwise
    // see the keys held on.
    sendInput(releaseEverything());
    QWidget::focusOutEvent(event);
}

}  // namespace brennix
