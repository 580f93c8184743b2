#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/MainQueue.h"
#include "model/Display.h"
#include "platform/display/FrameSource.h"
#include "runtime/BackgroundDisplay.h"
#include "runtime/InputDecoders.h"

namespace brennix {

class Machine;

// The display of a machine that no window shows: a consumer of the machine's frame source. Its
// "window" is its acquisition of the source, which exists from the first complete frame until
// `close`; the display is then the DisplayWindow handed to the window callback.
//
// Creation returns at once; on the main queue the display then acquires the source (asking the
// guest for the window size when the display follows the window) and, at the first complete
// frame, runs the window callback. Every operation may be called from any thread: it queues
// its work on the main queue and returns. Without a window, captures deliver none and the
// other operations do nothing.
class HeadlessDisplay : public BackgroundDisplay,
                        public DisplayWindow,
                        public std::enable_shared_from_this<HeadlessDisplay> {
public:
    using WindowCallback = std::function<void(std::shared_ptr<DisplayWindow> window)>;

    // Never smaller than 800 × 600: the width when above 800, else 800; the height when at
    // least 601, else 600.
    static std::pair<std::int64_t, std::int64_t> windowSize(std::int64_t width,
                                                            std::int64_t height);

    // A display of `machine` (held weakly) over `source`. `display` gives the size and whether
    // the guest follows it (`host`). `windowReady` runs on `mainQueue` at the first frame.
    static std::shared_ptr<HeadlessDisplay> create(std::shared_ptr<Machine> machine,
                                                   const Display& display,
                                                   std::shared_ptr<FrameSource> source,
                                                   MainQueue& mainQueue,
                                                   WindowCallback windowReady = {});

    // Lets go of the source on the main queue when `close` did not.
    ~HeadlessDisplay() override;
    HeadlessDisplay(const HeadlessDisplay&) = delete;
    HeadlessDisplay& operator=(const HeadlessDisplay&) = delete;

    // The latest frame as JPEG over opaque black, or as PNG.
    void captureScreenshotJpeg(double quality, ImageDataCompletion completion) override;
    void captureScreenshotPng(ImageDataCompletion completion) override;
    void captureScreenshotRaster(RasterCompletion completion) override;
    // Asks the guest for exactly `width` × `height`.
    void setDisplayResolution(int width, int height) override;
    // One input message: a JSON object when it starts with "{", else the 11-byte record. The
    // events go to the machine in one batch on its queue; an empty message, or one without
    // events, sends nothing, and refusals (a machine not running) are ignored.
    void injectInput(const std::string& message) override;
    // Releases the source; a second call does nothing, and nothing is shown afterwards.
    void close() override;

    std::uint64_t windowNumber() const override { return windowNumber_; }
    std::shared_ptr<FrameSource> frameSource() const override { return source_; }

protected:
    HeadlessDisplay(std::shared_ptr<Machine> machine, const Display& display,
                    std::shared_ptr<FrameSource> source, MainQueue& mainQueue,
                    WindowCallback windowReady);

private:
    // Main queue: acquire the source and wait for its first frame.
    void build();
    void firstFrameArrived();
    bool hasWindow() const { return acquired_ && ready_; }

    std::weak_ptr<Machine> machine_;
    Display display_;
    std::shared_ptr<FrameSource> source_;
    MainQueue& mainQueue_;
    WindowCallback windowReady_;
    const std::uint64_t windowNumber_;
    InputDecoder decoder_;

    // Main queue only.
    bool acquired_ = false;
    bool ready_ = false;
    bool closed_ = false;
    std::uint64_t listenerId_ = 0;
};

// Makes the background displays of run-time managers: a HeadlessDisplay over the machine's
// shared framebuffer source (FramebufferSource::forMachine), working on `mainQueue`.
BackgroundDisplayFactory makeHeadlessDisplayFactory(MainQueue& mainQueue = MainQueue::shared());

}  // namespace brennix
