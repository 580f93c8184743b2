/*
 * Keeps a latest frame and a set of listeners in memory, and records what consumers ask for so
 * that the owner can read it back. A frame passed to publish is numbered, stored, and then handed
 * to the listeners. One mutex guards all the state, and each method locks it for itself.
 */
#include "platform/display/ManualFrameSource.h"

namespace brennix {

void ManualFrameSource::acquire() {
    std::lock_guard lock(mutex_);
    ++acquireCount_;
}

void ManualFrameSource::release() {
    std::lock_guard lock(mutex_);
    // A release without a matching acquire is ignored, so the count never falls below zero.
    if (acquireCount_ > 0) --acquireCount_;
}

std::shared_ptr<const Framebuffer> ManualFrameSource::latestFrame() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::uint64_t ManualFrameSource::addFrameListener(FrameListener listener) {
    std::lock_guard lock(mutex_);
    const auto id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void ManualFrameSource::removeFrameListener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void ManualFrameSource::requestSize(int width, int height) {
    // A size with either side outside 1 to 65535 is dropped without being recorded.
    if (width < 1 || width > 65535 || height < 1 || height > 65535) return;
    std::lock_guard lock(mutex_);
    requestedSizes_.emplace_back(width, height);
}

void ManualFrameSource::publish(Framebuffer frame) {
    std::shared_ptr<const Framebuffer> published;
    std::vector<FrameListener> listeners;
    {
        std::lock_guard lock(mutex_);
        frame.counter = ++counter_;
        published = std::make_shared<const Framebuffer>(std::move(frame));
        latest_ = published;
        // The listeners are copied under the lock and called after it is let go, so a listener may
        // call back into this source, even to remove itself, without deadlock.
        for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) {
        if (listener) listener(published);
    }
}

void ManualFrameSource::clear() {
    std::lock_guard lock(mutex_);
    // The counter is kept, so the next published frame continues the numbering.
    latest_.reset();
}

int ManualFrameSource::acquireCount() const {
    std::lock_guard lock(mutex_);
    return acquireCount_;
}

std::size_t ManualFrameSource::listenerCount() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

std::vector<std::pair<int, int>> ManualFrameSource::requestedSizes() const {
    std::lock_guard lock(mutex_);
    return requestedSizes_;
}

void ManualFrameSource::inputSent() {
    std::lock_guard lock(mutex_);
    ++inputsSent_;
}

int ManualFrameSource::inputsSent() const {
    std::lock_guard lock(mutex_);
    return inputsSent_;
}

}  // namespace brennix
