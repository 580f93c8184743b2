#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/image/RasterImage.h"
#include "runtime/BackgroundDisplay.h"

namespace brennix {

// The latest state of a screen stream, read in one step under the stream's lock.
struct ScreenStreamFrame {
    // The captured display sleeps (its frames are stale).
    bool displaySleeping = false;
    // The latest captured frame, none before the first.
    std::shared_ptr<const RasterImage> frame;
};

// The buffers of a screen stream, read in one step under the stream's lock. Consumers poll
// at their own rate and skip what they handled by `frameVersion`.
struct ScreenStreamBuffers {
    // One more for each captured frame.
    std::int64_t frameVersion = 0;
    bool displaySleeping = false;
    // The newest frame, none before the first and after the stream stopped.
    std::shared_ptr<const Framebuffer> latestBuffer;
    // The newest frame for the video encoders, kept only while they are enabled.
    std::shared_ptr<const Framebuffer> latestH264Buffer;
};

// The capture of one window's screen for the web screen.
class ScreenStream {
public:
    virtual ~ScreenStream() = default;

    // The window it captures.
    virtual std::uint64_t windowNumber() const = 0;
    // Ends the capture and drops its frames.
    virtual void stop() = 0;
    // Adopts a new capture size after the display changed size.
    virtual void updateCaptureSize(int width, int height) = 0;
    virtual ScreenStreamFrame latestFrame() const = 0;
    virtual ScreenStreamBuffers buffers() const = 0;
    // Whether frames are also kept for the video encoders; off drops the kept one.
    virtual void setH264Enabled(bool enabled) = 0;

    // The stream's encoders, callable from any thread; none when the frame cannot be rendered.
    virtual std::optional<std::vector<std::uint8_t>> encodeJpeg(const RasterImage& frame,
                                                                double quality) const = 0;
    virtual std::optional<std::vector<std::uint8_t>> encodePng(const RasterImage& frame) const = 0;
};

// Starts capturing `window`.
using ScreenStreamFactory =
    std::function<std::shared_ptr<ScreenStream>(std::shared_ptr<DisplayWindow> window)>;

}  // namespace brennix
