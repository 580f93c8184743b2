#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/display/FrameSource.h"

namespace brennix {

// A frame source that its owner feeds by hand, for consumers whose frames come from somewhere
// other than a framebuffer server (and for exercising consumers without one). It counts
// acquisitions and the input it is told of, keeps the sizes asked for, and hands each published
// frame to the listeners on the publishing thread.
class ManualFrameSource final : public FrameSource {
public:
    void acquire() override;
    void release() override;
    std::shared_ptr<const Framebuffer> latestFrame() const override;
    std::uint64_t addFrameListener(FrameListener listener) override;
    void removeFrameListener(std::uint64_t id) override;
    void requestSize(int width, int height) override;
    void inputSent() override;

    // Makes `frame` the latest one, numbered after the previous, and tells the listeners.
    void publish(Framebuffer frame);
    // Drops the latest frame, as a source does when its connection ends.
    void clear();

    int acquireCount() const;
    std::size_t listenerCount() const;
    std::vector<std::pair<int, int>> requestedSizes() const;
    // How often it was told that the machine was given input.
    int inputsSent() const;

private:
    mutable std::mutex mutex_;
    int acquireCount_ = 0;
    std::shared_ptr<const Framebuffer> latest_;
    std::uint64_t counter_ = 0;
    std::map<std::uint64_t, FrameListener> listeners_;
    std::uint64_t nextListenerId_ = 1;
    std::vector<std::pair<int, int>> requestedSizes_;
    int inputsSent_ = 0;
};

}  // namespace brennix
