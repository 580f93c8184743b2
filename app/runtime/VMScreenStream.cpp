/*
 * Feeds the newest framebuffer of a window to readers that poll for it. create() builds the stream
 * and registers a listener on the window's frame source; handleFrame() then swaps in each arriving
 * frame and raises a version number, which latestFrame() compares to decide whether its cached
 * image still fits. stop() undoes the registration and drops the frames. bufferLock_ guards the
 * state that changes, and calls into the frame source are made without holding it.
 */
#include "runtime/VMScreenStream.h"

#include <algorithm>
#include <utility>

namespace brennix {

namespace {

constexpr int kMinimumCaptureSide = 16;

}  // namespace

std::shared_ptr<VMScreenStream> VMScreenStream::create(std::shared_ptr<DisplayWindow> window) {
    if (!window) return nullptr;
    // Capture starts only once a shared_ptr owns the stream, because weak_from_this() would still
    // be empty inside the constructor.
    std::shared_ptr<VMScreenStream> stream(
        new VMScreenStream(window->windowNumber(), window->frameSource()));
    stream->startCapture();
    return stream;
}

VMScreenStream::VMScreenStream(std::uint64_t windowNumber, std::shared_ptr<FrameSource> source)
    : windowNumber_(windowNumber), source_(std::move(source)) {}

VMScreenStream::~VMScreenStream() { stop(); }

void VMScreenStream::startCapture() {
    if (!source_) return;
    {
        // A frame may arrive as soon as the listener is added, and handleFrame() drops frames
        // while the stream is inactive, so the flags are set first.
        std::lock_guard lock(bufferLock_);
        isActive_ = true;
        holdsSource_ = true;
    }
    source_->acquire();
    const std::weak_ptr<VMScreenStream> weak = weak_from_this();
    const auto id = source_->addFrameListener([weak](const auto& frame) {
        if (const auto self = weak.lock()) self->handleFrame(frame);
    });
    std::lock_guard lock(bufferLock_);
    listenerId_ = id;
}

void VMScreenStream::handleFrame(const std::shared_ptr<const Framebuffer>& frame) {
    if (!frame) return;
    std::lock_guard lock(bufferLock_);
    if (!isActive_) return;
    latestBuffer_ = frame;
    if (h264Enabled_) latestH264Buffer_ = frame;
    ++frameVersion_;
}

void VMScreenStream::stop() {
    std::uint64_t listenerId = 0;
    bool release = false;
    {
        std::lock_guard lock(bufferLock_);
        isActive_ = false;
        h264Enabled_ = false;
        latestBuffer_.reset();
        latestH264Buffer_.reset();
        image_.reset();
        // The exchanges hand the listener and the hold to one caller, so a second stop(), such as
        // the destructor's, neither removes nor releases again.
        listenerId = std::exchange(listenerId_, 0);
        release = std::exchange(holdsSource_, false);
    }
    if (!source_) return;
    if (listenerId != 0) source_->removeFrameListener(listenerId);
    if (release) source_->release();
}

void VMScreenStream::updateCaptureSize(int width, int height) {
    std::lock_guard lock(bufferLock_);
    // A request of 10 by 400 is kept as 16 by 400.
    captureWidth_ = std::max(kMinimumCaptureSide, width);
    captureHeight_ = std::max(kMinimumCaptureSide, height);
}

ScreenStreamFrame VMScreenStream::latestFrame() const {
    std::lock_guard lock(bufferLock_);
    if (!latestBuffer_) return {};
    // Two requests at version 7 share one conversion; the next frame makes it version 8 and the
    // image is rebuilt.
    if (!image_ || imageVersion_ != frameVersion_) {
        image_ = std::make_shared<const RasterImage>(latestBuffer_->toRasterImage());
        imageVersion_ = frameVersion_;
    }
    return {false, image_};
}

ScreenStreamBuffers VMScreenStream::buffers() const {
    std::lock_guard lock(bufferLock_);
    return {frameVersion_, false, latestBuffer_, latestH264Buffer_};
}

void VMScreenStream::setH264Enabled(bool enabled) {
    std::lock_guard lock(bufferLock_);
    // A stopped stream stays off, so no encoder frame is kept after stop().
    if (!isActive_) return;
    h264Enabled_ = enabled;
    if (!enabled) latestH264Buffer_.reset();
}

std::optional<std::vector<std::uint8_t>> VMScreenStream::encodeJpeg(const RasterImage& frame,
                                                                    double quality) const {
    return encodeJPEG(frame, quality);
}

std::optional<std::vector<std::uint8_t>> VMScreenStream::encodePng(const RasterImage& frame) const {
    return encodePNG(frame);
}

bool VMScreenStream::isActive() const {
    std::lock_guard lock(bufferLock_);
    return isActive_;
}

int VMScreenStream::captureWidth() const {
    std::lock_guard lock(bufferLock_);
    return captureWidth_;
}

int VMScreenStream::captureHeight() const {
    std::lock_guard lock(bufferLock_);
    return captureHeight_;
}

ScreenStreamFactory makeVMScreenStreamFactory() {
    return [](std::shared_ptr<DisplayWindow> window) -> std::shared_ptr<ScreenStream> {
        return VMScreenStream::create(std::move(window));
    };
}

}  // namespace brennix
