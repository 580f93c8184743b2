#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/display/FrameSource.h"
#include "runtime/ScreenStream.h"

namespace brennix {

// The screen stream of a window that shows a guest's framebuffer. It holds the window's frame
// source for as long as it runs and keeps the newest frame, and while the video encoders are
// enabled the same frame for them too. Frames hold the guest's own pixels: nothing is cropped
// or scaled, and the display never sleeps.
//
// A window without a frame source gives a stream that never has a frame. Every call may be
// made from any thread; frames arrive on the source's thread.
class VMScreenStream final : public ScreenStream,
                             public std::enable_shared_from_this<VMScreenStream> {
public:
    static std::shared_ptr<VMScreenStream> create(std::shared_ptr<DisplayWindow> window);
    ~VMScreenStream() override;
    VMScreenStream(const VMScreenStream&) = delete;
    VMScreenStream& operator=(const VMScreenStream&) = delete;

    std::uint64_t windowNumber() const override { return windowNumber_; }
    void stop() override;
    // Keeps the size the capture is meant for (16 pixels at least); the guest decides the
    // size of its frames.
    void updateCaptureSize(int width, int height) override;
    // The newest frame as an image, converted once per frame.
    ScreenStreamFrame latestFrame() const override;
    ScreenStreamBuffers buffers() const override;
    void setH264Enabled(bool enabled) override;

    std::optional<std::vector<std::uint8_t>> encodeJpeg(const RasterImage& frame,
                                                        double quality) const override;
    std::optional<std::vector<std::uint8_t>> encodePng(const RasterImage& frame) const override;

    bool isActive() const;
    int captureWidth() const;
    int captureHeight() const;

private:
    VMScreenStream(std::uint64_t windowNumber, std::shared_ptr<FrameSource> source);
    void startCapture();
    void handleFrame(const std::shared_ptr<const Framebuffer>& frame);

    const std::uint64_t windowNumber_;
    const std::shared_ptr<FrameSource> source_;

    mutable std::mutex bufferLock_;
    bool isActive_ = false;
    bool h264Enabled_ = false;
    std::int64_t frameVersion_ = 0;
    std::shared_ptr<const Framebuffer> latestBuffer_;
    std::shared_ptr<const Framebuffer> latestH264Buffer_;
    std::uint64_t listenerId_ = 0;
    bool holdsSource_ = false;
    int captureWidth_ = 0;
    int captureHeight_ = 0;
    // The image of `imageVersion_`, made on the first request for it.
    mutable std::shared_ptr<const RasterImage> image_;
    mutable std::int64_t imageVersion_ = -1;
};

// The factory the managers use for their web screen streams.
ScreenStreamFactory makeVMScreenStreamFactory();

}  // namespace brennix
