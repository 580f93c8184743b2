#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Display.h"
#include "platform/display/FrameSource.h"
#include "platform/image/RasterImage.h"

namespace brennix {

class Machine;

// Encoded image bytes (PNG or JPEG), or none when nothing could be captured.
using ImageDataCompletion = std::function<void(std::optional<std::vector<std::uint8_t>> data)>;

// What shows a machine's screen and can be captured by a screen stream: a machine window, or
// the background display once it shows the first frame. Surfaces with the same window number
// are the same surface.
class DisplayWindow {
public:
    virtual ~DisplayWindow() = default;
    virtual std::uint64_t windowNumber() const = 0;
    // Where its frames come from; none for a window whose screen cannot be streamed.
    virtual std::shared_ptr<FrameSource> frameSource() const { return nullptr; }
};

// The display a run-time manager makes for itself when no window shows its machine, so that
// web clients can see and drive the screen. Every operation may be called from any thread;
// the display does its work on the main queue.
class BackgroundDisplay {
public:
    virtual ~BackgroundDisplay() = default;

    // The screen as JPEG at `quality` (0 to 1) or as PNG; none before the first frame.
    virtual void captureScreenshotJpeg(double quality, ImageDataCompletion completion) = 0;
    virtual void captureScreenshotPng(ImageDataCompletion completion) = 0;
    // The screen's pixels; none before the first frame (and from displays without pixels).
    virtual void captureScreenshotRaster(RasterCompletion completion) { completion(std::nullopt); }
    // Asks the guest for a display of that size.
    virtual void setDisplayResolution(int width, int height) = 0;
    // Delivers one input message of the live sockets (JSON or the compact byte form).
    virtual void injectInput(const std::string& message) = 0;
    // Lets go of the machine's screen; a second call does nothing.
    virtual void close() = 0;
};

// What a background display is made for: the running machine, the configured display (its
// size, and `host`: the guest's display follows the display's size) and the action to run on
// the main queue once the display shows the machine's screen.
struct BackgroundDisplayRequest {
    std::shared_ptr<Machine> machine;
    Display display;
    std::function<void(std::shared_ptr<DisplayWindow> window)> windowReady;
};

// Makes a background display; it returns at once and becomes ready later.
using BackgroundDisplayFactory =
    std::function<std::shared_ptr<BackgroundDisplay>(BackgroundDisplayRequest request)>;

}  // namespace brennix
