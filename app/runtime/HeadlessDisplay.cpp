/*
 * Lets web clients see and drive a machine without a window by consuming its frame source.
 * Creation queues the building step, which acquires the source and listens for a frame; the first
 * frame marks the display ready and runs the window callback. Captures, resizing and input each
 * queue a task that first checks for that ready state, and input then hops on to the machine's own
 * queue. The state flags carry no lock because they are changed on the main queue alone. Closing,
 * or else destruction, gives the source back once.
 */
#include "runtime/HeadlessDisplay.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "platform/display/FramebufferSource.h"
#include "platform/display/ScreenshotEncoders.h"
#include "platform/virt/Machine.h"
#include "platform/virt/MachineQueue.h"

namespace brennix {

namespace {

// Numbers start at 1 and are unique across the process; the counter is atomic because displays may
// be created on several threads.
std::uint64_t nextWindowNumber() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

int sizeComponent(std::int64_t value) {
    // Clamping comes before the narrowing cast: 3000000000 becomes 2147483647 and a negative size
    // becomes 0.
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
}

}  // namespace

std::pair<std::int64_t, std::int64_t> HeadlessDisplay::windowSize(std::int64_t width,
                                                                  std::int64_t height) {
    // For example, 1024 × 500 gives 1024 × 600.
    return {width > 800 ? width : 800, height >= 601 ? height : 600};
}

std::shared_ptr<HeadlessDisplay> HeadlessDisplay::create(std::shared_ptr<Machine> machine,
                                                         const Display& display,
                                                         std::shared_ptr<FrameSource> source,
                                                         MainQueue& mainQueue,
                                                         WindowCallback windowReady) {
    // The constructor is protected, which rules out make_shared. Building is queued here and not
    // in the constructor, because shared_from_this works only once a shared_ptr owns the object.
    std::shared_ptr<HeadlessDisplay> created(new HeadlessDisplay(
        std::move(machine), display, std::move(source), mainQueue, std::move(windowReady)));
    // A weak pointer lets a display that is dropped before the queue reaches it go away without
    // ever acquiring the source.
    std::weak_ptr<HeadlessDisplay> weak = created;
    mainQueue.post([weak] {
        if (const auto self = weak.lock()) self->build();
    });
    return created;
}

HeadlessDisplay::HeadlessDisplay(std::shared_ptr<Machine> machine, const Display& display,
                                 std::shared_ptr<FrameSource> source, MainQueue& mainQueue,
                                 WindowCallback windowReady)
    : machine_(machine),
      display_(display),
      source_(std::move(source)),
      mainQueue_(mainQueue),
      windowReady_(std::move(windowReady)),
      windowNumber_(nextWindowNumber()) {}

// The queued task takes copies of the source and the listener number, since the display itself is
// gone when it runs. After `close` has run, nothing is left to release.
HeadlessDisplay::~HeadlessDisplay() {
    // No main-queue work holds the display any more, so its fields can be read here.
    if (!acquired_ || !source_) return;
    mainQueue_.post([source = source_, listener = listenerId_] {
        source->removeFrameListener(listener);
        source->release();
    });
}

void HeadlessDisplay::build() {
    // Without a source the display is never acquired, so hasWindow stays false and no later step
    // dereferences the null pointer.
    if (closed_ || acquired_ || !source_) return;
    source_->acquire();
    acquired_ = true;
    if (display_.host) {
        const auto [width, height] = windowSize(display_.width, display_.height);
        source_->requestSize(sizeComponent(width), sizeComponent(height));
    }
    // Only the first frame matters; the flag keeps later ones off the main queue.
    auto waiting = std::make_shared<std::atomic<bool>>(true);
    std::weak_ptr<HeadlessDisplay> weak = shared_from_this();
    MainQueue* mainQueue = &mainQueue_;
    // The listener holds the display weakly; a strong pointer would make a cycle of source,
    // listener and display. Posting also ensures that listenerId_ is assigned before
    // firstFrameArrived reads it, as that task cannot start until this one returns.
    listenerId_ = source_->addFrameListener(
        [weak, waiting, mainQueue](const std::shared_ptr<const Framebuffer>&) {
            if (!waiting->exchange(false)) return;
            mainQueue->post([weak] {
                if (const auto self = weak.lock()) self->firstFrameArrived();
            });
        });
    // A source that already has a frame may not announce another for a still screen. The exchange
    // lets just one of the two paths go on, so the callback runs once.
    if (source_->latestFrame() && waiting->exchange(false)) firstFrameArrived();
}

void HeadlessDisplay::firstFrameArrived() {
    // `close` may have run between the posting of this task and its start; the window callback is
    // then never called.
    if (!acquired_ || ready_) return;
    ready_ = true;
    source_->removeFrameListener(listenerId_);
    if (windowReady_) windowReady_(shared_from_this());
}

void HeadlessDisplay::captureScreenshotJpeg(double quality, ImageDataCompletion completion) {
    // The task owns the display, so the source lives until it has run. A capture without a window
    // still calls its completion, so a waiting caller gets an answer.
    mainQueue_.post([self = shared_from_this(), quality, completion = std::move(completion)] {
        if (!self->hasWindow()) {
            if (completion) completion(std::nullopt);
            return;
        }
        captureHeadlessWindowJPEG(RgbColor{0, 0, 0, 1}, *self->source_, completion, quality,
                                  self->mainQueue_);
    });
}

void HeadlessDisplay::captureScreenshotPng(ImageDataCompletion completion) {
    mainQueue_.post([self = shared_from_this(), completion = std::move(completion)] {
        if (!self->hasWindow()) {
            if (completion) completion(std::nullopt);
            return;
        }
        // PNG can carry transparency, so no background is given; JPEG cannot, hence the opaque
        // black above.
        captureHeadlessWindowPNG(std::nullopt, *self->source_, completion, self->mainQueue_);
    });
}

void HeadlessDisplay::captureScreenshotRaster(RasterCompletion completion) {
    mainQueue_.post([self = shared_from_this(), completion = std::move(completion)] {
        if (!self->hasWindow()) {
            if (completion) completion(std::nullopt);
            return;
        }
        captureHeadlessWindowRaster(RgbColor{0, 0, 0, 1}, *self->source_, completion);
    });
}

void HeadlessDisplay::setDisplayResolution(int width, int height) {
    mainQueue_.post([self = shared_from_this(), width, height] {
        if (!self->hasWindow()) return;
        self->source_->requestSize(width, height);
    });
}

void HeadlessDisplay::injectInput(const std::string& message) {
    mainQueue_.post([self = shared_from_this(), message] {
        // The empty check must come before message.front() below.
        if (!self->hasWindow() || message.empty()) return;
        const auto machine = self->machine_.lock();
        if (!machine) return;
        // Decoding on the main queue keeps messages in order, which matters because the decoder
        // remembers held modifier keys.
        std::vector<InputEvent> events =
            message.front() == '{'
                ? self->decoder_.decodeJSONInputMessage(message)
                : self->decoder_.decodeBinaryInputMessage(std::span(
                      reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
        if (events.empty()) return;
        // Held weakly again for the second hop, so waiting input does not keep a machine alive.
        std::weak_ptr<Machine> weakMachine = machine;
        machine->sharedQueue()->async([weakMachine, source = self->source_,
                                       events = std::move(events)]() mutable {
            const auto live = weakMachine.lock();
            if (!live) return;
            // A machine that is not running refuses input; nobody waits for the answer.
            // Once the machine has the input, the pictures of what it changes are asked for.
            live->sendInput(std::move(events), [source](const Outcome&) { source->inputSent(); });
        });
    });
}

void HeadlessDisplay::close() {
    mainQueue_.post([self = shared_from_this()] {
        self->closed_ = true;
        self->ready_ = false;
        if (!self->acquired_) return;
        // Clearing the flag before the release keeps a second `close` and the destructor from
        // releasing again.
        self->acquired_ = false;
        self->source_->removeFrameListener(self->listenerId_);
        self->source_->release();
    });
}

BackgroundDisplayFactory makeHeadlessDisplayFactory(MainQueue& mainQueue) {
    // The factory keeps only the queue's address, so the queue must outlive the factory and its
    // displays.
    MainQueue* queue = &mainQueue;
    return [queue](BackgroundDisplayRequest request) -> std::shared_ptr<BackgroundDisplay> {
        if (!request.machine) return nullptr;
        // The source has to be made before the next statement moves the machine out of the
        // request.
        auto source = FramebufferSource::forMachine(request.machine);
        return HeadlessDisplay::create(std::move(request.machine), request.display,
                                       std::move(source), *queue, std::move(request.windowReady));
    };
}

}  // namespace brennix
