#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/image/RasterImage.h"

namespace brennix {

// One complete picture of a guest's screen: 32-bit pixels whose bytes are red, green, blue and
// one unused byte, rows top to bottom without padding (width × height × 4 bytes).
struct Framebuffer {
    int width = 0;
    int height = 0;
    // 1 for the first frame a source delivers, one more for each later frame.
    std::uint64_t counter = 0;
    std::vector<std::uint8_t> pixels;

    // The picture with every pixel opaque.
    RasterImage toRasterImage() const;

    bool operator==(const Framebuffer&) const = default;
};

using FrameListener = std::function<void(const std::shared_ptr<const Framebuffer>& frame)>;

// A running machine's screen, shared by the consumers that show, capture or stream it. Each
// consumer acquires the source while it needs frames and releases it when done; the source
// keeps its connection to the machine only while it is acquired.
//
// Every call may be made from any thread.
class FrameSource {
public:
    virtual ~FrameSource() = default;

    virtual void acquire() = 0;
    // A release without a matching acquire does nothing.
    virtual void release() = 0;

    // The newest complete frame; nothing before the first one and while not connected.
    virtual std::shared_ptr<const Framebuffer> latestFrame() const = 0;

    // `listener` is called with each new complete frame, on the source's own thread; it must
    // not call back into the source. Answers the id that removes it. A listener removed while a
    // frame is being delivered may still receive that frame.
    virtual std::uint64_t addFrameListener(FrameListener listener) = 0;
    virtual void removeFrameListener(std::uint64_t id) = 0;

    // Asks the guest to switch its display to `width` × `height` pixels; the guest follows only
    // when its display driver honours size hints. Sizes outside 1 to 65535 are ignored.
    virtual void requestSize(int width, int height) = 0;

    // The machine was just given input (keys, pointer): the pictures of what it changes should
    // come at once, not at the slower pace of a screen that has stayed unchanged. Nothing by
    // default.
    virtual void inputSent() {}
};

}  // namespace brennix
