/*
 * Turns a virtual machine's display on for web clients and off again when it is no longer used. A
 * reference count under webDisplayMutex_ decides: the first acquire starts a background display or
 * calls startWebStream, and the last release or an idle tick stops both. While a background
 * display runs, it supplies the capture, input and resolution callbacks, and an optional window
 * stream is tried ahead of it for JPEG and PNG screenshots. Queued tasks hold the manager weakly,
 * so waiting work does not keep it alive.
 */
#include <algorithm>
#include <utility>

#include "core/MainQueue.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

// The setting that lets a display's window be captured by a screen stream. Screen capture
// needs no permission here, so the setting alone decides.
constexpr std::string_view kModernScreenCaptureKey = "modernScreenCapture";

}  // namespace

int VirtualMachineManager::webDisplayRefCount() const {
    const std::lock_guard lock(webDisplayMutex_);
    return webDisplayRefCount_;
}

void VirtualMachineManager::setWebDisplayRefCount(int count) {
    const std::lock_guard lock(webDisplayMutex_);
    webDisplayRefCount_ = count;
}

void VirtualMachineManager::acquireWebDisplay() {
    MainQueue::shared().post([weak = weakSelf()] {
        const auto self = weak.lock();
        if (!self) return;
        int count = 0;
        {
            const std::lock_guard lock(self->webDisplayMutex_);
            count = ++self->webDisplayRefCount_;
        }
        // Going from 0 to 1 starts the display; going from 1 to 2 finds it already wanted and
        // leaves it alone.
        if (count != 1) return;
        const bool runnerWithoutWindow =
            !self->virtualMachineHeadless.expired() && self->headlessBackground;
        if (runnerWithoutWindow || self->background) {
            self->startBackgroundDisplay();
        } else if (self->startWebStream) {
            self->startWebStream();
        }
    });
}

void VirtualMachineManager::releaseWebDisplay() {
    MainQueue::shared().post([weak = weakSelf()] {
        const auto self = weak.lock();
        if (!self) return;
        int count = 0;
        {
            const std::lock_guard lock(self->webDisplayMutex_);
            // The floor matters after webActivityTick() has set the count to 0 while holders
            // remain: their later releases stay at 0 instead of reaching -1, from where the next
            // acquire would land on 0 and start nothing.
            self->webDisplayRefCount_ = std::max(self->webDisplayRefCount_ - 1, 0);
            count = self->webDisplayRefCount_;
        }
        if (count != 0) return;
        self->webWsClientCount_ = 0;
        self->webWsSessions_.clear();
        self->stopWebActivityTimer();
        self->tearDownBackgroundDisplay();
        if (self->stopWebStream) self->stopWebStream();
    });
}

void VirtualMachineManager::addWebClientSession(WebClientSession session) {
    ++webWsClientCount_;
    webWsSessions_.push_back(std::move(session));
}

void VirtualMachineManager::removeWebClientSession(const common::UUID& id) {
    webWsClientCount_ = std::max<std::int64_t>(webWsClientCount_ - 1, 0);
    std::erase_if(webWsSessions_,
                  [&id](const WebClientSession& session) { return session.id == id; });
}

// Notes the time of a request and, when no socket client is counted, starts the idle check.
// webActivityTimer_ is a bare token: holding one means ticks are scheduled, and its identity tells
// one chain of ticks from another. A request during a running check only moves the time forward.
void VirtualMachineManager::noteWebHttpActivity() {
    webLastHttpActivity_ = services_.clock();
    if (webWsClientCount_ != 0 || webActivityTimer_) return;
    webActivityTimer_ = std::make_shared<int>(0);
    scheduleWebActivityTick();
}

void VirtualMachineManager::scheduleWebActivityTick() {
    MainQueue::shared().postAfter(
        kWebIdleInterval, [weak = weakSelf(), timer = std::weak_ptr<int>(webActivityTimer_)] {
            const auto self = weak.lock();
            const auto current = timer.lock();
            // A tick whose token was reset or replaced ends here, so stopping and restarting the
            // timer does not leave two chains of ticks running.
            if (!self || !current || current != self->webActivityTimer_) return;
            // The next tick is queued before this one is judged. It holds the token weakly, so if
            // webActivityTick() resets the timer, the queued tick finds nothing and does nothing.
            self->scheduleWebActivityTick();
            self->webActivityTick();
        });
}

void VirtualMachineManager::webActivityTick() {
    if (webDisplayRefCount() < 1) {
        stopWebActivityTimer();
        return;
    }
    if (!webLastHttpActivity_) return;
    // Exactly one interval without requests still counts as active. If the last request comes 0.5
    // intervals after the timer starts, the tick at 1 sees 0.5 and passes, and the tick at 2 sees
    // 1.5 and switches the display off.
    if (services_.clock() - *webLastHttpActivity_ <= kWebIdleInterval) return;
    // Idle: the display goes off; the socket clients stay listed.
    setWebDisplayRefCount(0);
    tearDownBackgroundDisplay();
    if (stopWebStream) stopWebStream();
    stopWebActivityTimer();
}

void VirtualMachineManager::stopWebActivityTimer() {
    webActivityTimer_.reset();
    webLastHttpActivity_.reset();
}

void VirtualMachineManager::attachScreenStream(std::shared_ptr<DisplayWindow> window) {
    if (!window) return;
    // The same window keeps its running stream. For another window the old stream is stopped
    // first, so two never run side by side.
    if (windowStream_ && windowStream_->windowNumber() == window->windowNumber()) return;
    stopWindowStream();
    if (services_.makeScreenStream) windowStream_ = services_.makeScreenStream(std::move(window));
}

void VirtualMachineManager::stopWindowStream() {
    if (!windowStream_) return;
    windowStream_->stop();
    windowStream_.reset();
}

void VirtualMachineManager::moveToHeadlessBackground() {
    headlessBackground = true;
    stopWindowStream();
    startWebStream = nullptr;
    stopWebStream = nullptr;
    // An acquire starts a display only when the count becomes 1, so clients counted before the
    // move would get none unless it is started here.
    if (webDisplayRefCount() > 0) startBackgroundDisplay();
    configManager_.refreshRunningState();
}

void VirtualMachineManager::startBackgroundDisplay() {
    // One display at a time: a second start keeps the running one.
    if (!config_.displayActive || backgroundDisplay_ || !services_.makeBackgroundDisplay) return;
    // The manager stores the callbacks set below, so a strong pointer to it inside them would form
    // a cycle and it would never be destroyed.
    const auto weak = weakSelf();
    BackgroundDisplayRequest request;
    request.machine = virtualMachine_;
    request.display = config_.display;
    request.windowReady = [weak](std::shared_ptr<DisplayWindow> window) {
        const auto self = weak.lock();
        if (!self) return;
        if (UserDefaultManager::shared().boolForKey(kModernScreenCaptureKey)) {
            self->attachScreenStream(std::move(window));
        }
    };
    auto display = services_.makeBackgroundDisplay(std::move(request));
    if (!display) return;
    backgroundDisplay_ = display;

    captureScreenshotJpeg = [weak, display](double quality, ImageDataCompletion completion) {
        captureBackgroundScreenshot(weak, display, quality, std::move(completion));
    };
    captureScreenshotPng = [weak, display](ImageDataCompletion completion) {
        captureBackgroundScreenshot(weak, display, std::nullopt, std::move(completion));
    };
    captureScreenshotRaster = [display](RasterCompletion completion) {
        display->captureScreenshotRaster(std::move(completion));
    };
    injectInput = [display](const std::string& message) { display->injectInput(message); };
    setDisplayResolution = [weak, display](int width, int height) {
        display->setDisplayResolution(width, height);
        const auto self = weak.lock();
        if (!self) return;
        // The running configuration follows; "config.json" stays as it is.
        self->config_.display.width = width;
        self->config_.display.height = height;
        if (self->windowStream_) self->windowStream_->updateCaptureSize(width, height);
    };
}

void VirtualMachineManager::reconnectBackgroundDisplay() {
    if (!backgroundDisplay_) return;
    tearDownBackgroundDisplay();
    // The new display takes its settings from config_.display, so a resolution set while the old
    // one ran carries over.
    startBackgroundDisplay();
}

// Tries the window stream first, with the display's own capture as the fallback; an empty
// jpegQuality selects PNG. Once the manager is gone there is no stream to ask, and the display
// captures directly.
void VirtualMachineManager::captureBackgroundScreenshot(
    std::weak_ptr<VirtualMachineManager> manager, std::shared_ptr<BackgroundDisplay> display,
    std::optional<double> jpegQuality, ImageDataCompletion completion) {
    auto ownCapture = [display, jpegQuality](ImageDataCompletion completion) {
        if (jpegQuality) {
            display->captureScreenshotJpeg(*jpegQuality, std::move(completion));
        } else {
            display->captureScreenshotPng(std::move(completion));
        }
    };
    const auto self = manager.lock();
    if (!self) {
        ownCapture(std::move(completion));
        return;
    }
    self->captureFromWindowStream(jpegQuality, std::move(ownCapture), std::move(completion));
}

void VirtualMachineManager::captureFromWindowStream(
    std::optional<double> jpegQuality, std::function<void(ImageDataCompletion completion)> fallback,
    ImageDataCompletion completion) {
    const auto stream = windowStream_;
    if (!stream) {
        fallback(std::move(completion));
        return;
    }
    const ScreenStreamFrame latest = stream->latestFrame();
    if (!latest.frame || latest.displaySleeping) {
        fallback(std::move(completion));
        return;
    }
    // Encoding is handed to runInBackground, so the completion may arrive on another thread. The
    // captured stream and frame stay valid even if stopWindowStream() runs meanwhile.
    services_.runInBackground([stream, frame = latest.frame, jpegQuality,
                               fallback = std::move(fallback),
                               completion = std::move(completion)]() mutable {
        auto data =
            jpegQuality ? stream->encodeJpeg(*frame, *jpegQuality) : stream->encodePng(*frame);
        if (data) {
            completion(std::move(data));
        } else {
            fallback(std::move(completion));
        }
    });
}

void VirtualMachineManager::tearDownBackgroundDisplay() {
    if (!backgroundDisplay_) return;
    stopWindowStream();
    backgroundDisplay_->close();
    backgroundDisplay_.reset();
    // These lambdas own the display too, so resetting backgroundDisplay_ alone would not free it,
    // and callers could still reach a closed display.
    captureScreenshotJpeg = nullptr;
    captureScreenshotPng = nullptr;
    captureScreenshotRaster = nullptr;
    injectInput = nullptr;
    setDisplayResolution = nullptr;
}

void VirtualMachineManager::tearDown() {
    // The delegate is changed on the machine's queue, as in create(), and the weak pointer keeps
    // this task from prolonging the machine's life.
    vmQueue_->async([machine = std::weak_ptr<Machine>(virtualMachine_)] {
        if (const auto strong = machine.lock()) strong->setDelegate({});
    });
    vmDelegate_.reset();
    setDismiss(nullptr);
    refresh = nullptr;
    afterStop = nullptr;
    afterStart = nullptr;
    startWebStream = nullptr;
    stopWebStream = nullptr;
    stopWindowStream();
}

}  // namespace brennix
