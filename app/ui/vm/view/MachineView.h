#pragma once

#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/FrameSource.h"
#include "platform/video/VideoRecorder.h"
#include "platform/virt/InputEvent.h"
#include "ui/vm/model/QtInputTranslator.h"
#include "ui/vm/view/TapClock.h"

namespace brennix {

class Machine;

// The guest's screen in a machine window, and the way its keyboard and pointer reach the guest.
// One view lives as long as its window; each time the window takes a run-time manager it binds
// the view to that manager's machine and frame source, and unbinds it when it lets go.
//
// Frames arrive on the source's thread; the view only asks the main thread for a repaint there
// and draws the newest frame, scaled to fit with its aspect ratio kept, centred on black. While
// the view has the keyboard every shortcut goes to the guest; when it loses the keyboard it
// releases whatever it pressed.
//
// A key goes to the guest once the view knows whether it was tapped or held. Released within
// kTapMs, it goes as its press and a release that carries the hold the events' own times
// show: the guest then sees that hold however late the two reach it, and never repeats a key
// the person only tapped. Held longer, it goes down at kTapMs and up when released, and the
// guest's own repeat may start; the platform's repeats of a held key are not sent. Anything
// else the keyboard or the buttons do first sends a waiting press down, so that keys keep
// their order.
class MachineView : public QWidget {
    Q_OBJECT
public:
    // How long the view waits after the last resize before it asks the guest for its size.
    static constexpr int kResizeSettleMs = 300;
    // A key released within this long after its press is a tap.
    static constexpr int kTapMs = 150;

    explicit MachineView(QWidget* parent = nullptr);
    ~MachineView() override;

    // Acquires `source` and shows its frames; input goes to `machine`. With
    // `reconfiguresDisplay` the guest is asked to follow the view's size (in device pixels).
    void bind(std::shared_ptr<Machine> machine, std::shared_ptr<FrameSource> source,
              bool reconfiguresDisplay);
    // Stops listening, releases the source and forgets the machine; nothing when not bound.
    void unbind();
    bool isBound() const { return source_ != nullptr; }
    const std::shared_ptr<FrameSource>& frameSource() const { return source_; }
    bool reconfiguresDisplay() const { return reconfiguresDisplay_; }

    // Where the latest frame is drawn, in the view's coordinates; empty without a frame.
    QRectF frameRect() const;
    // Where the pointer was last seen over the machine's screen.
    const std::shared_ptr<PointerTrack>& pointerTrack() const { return pointer_; }
    // Sends one batch of events to the bound machine on its queue; refusals are ignored.
    void sendInput(std::vector<InputEvent> events);
    // The clock taps are told from holds by (the steady clock unless given another); a press
    // still waiting goes down first.
    void setTapClock(std::shared_ptr<TapClock> clock);

signals:
    // A new frame has been scheduled for drawing (main thread).
    void frameArrived();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Relay;

    struct PendingPress {
        std::vector<InputEvent> events;
        std::string name;
        std::optional<int> evdev;
        int qtKey = 0;
        std::chrono::milliseconds at{0};
        // When it was pressed by the tap clock.
        std::chrono::milliseconds clockAt{0};
    };

    void keyEvent(QKeyEvent* event, bool down);
    // Sends a press still waiting to be told a tap or a hold down.
    void sendPendingPress();
    // The press still waiting and its release, the release carrying the hold up to
    // `releasedAt` (by the events' times), or up to now by the tap clock.
    std::vector<InputEvent> takePendingTap(std::optional<std::chrono::milliseconds> releasedAt);
    // The waiting press as a tap, then releases of everything else still held.
    std::vector<InputEvent> releaseEverything();
    void requestGuestSize();
    void trackPointer(QPointF position, const QRectF& frame);

    std::weak_ptr<Machine> machine_;
    std::shared_ptr<FrameSource> source_;
    std::uint64_t listenerId_ = 0;
    std::shared_ptr<Relay> relay_;
    bool reconfiguresDisplay_ = false;
    QtInputTranslator translator_;
    std::shared_ptr<PointerTrack> pointer_ = std::make_shared<PointerTrack>();
    QTimer resizeTimer_;
    std::optional<PendingPress> pendingPress_;
    std::shared_ptr<TapClock> tapClock_ = makeSteadyTapClock();
    // When each key still down was pressed, by its events' times.
    std::map<std::string, std::chrono::milliseconds> pressedAt_;
};

}  // namespace brennix
