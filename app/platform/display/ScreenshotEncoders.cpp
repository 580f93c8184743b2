/*
 * Turns a picture, or the latest frame of a source, into PNG, JPEG or plain pixels on one shared
 * worker. The capture functions take the frame on the calling thread and leave copying, flattening
 * and encoding to the worker. Encoded bytes, or their absence, go back through the main queue,
 * while pixels are handed over on the worker itself.
 */
#include "platform/display/ScreenshotEncoders.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/SerialQueue.h"

namespace brennix {

namespace {

using Encoder = std::function<std::optional<std::vector<std::uint8_t>>(const RasterImage&)>;

// One worker for all screenshots of the process. It is never destroyed: a capture still
// running at exit must not be joined from a static destructor.
SerialQueue& encodingQueue() {
    static auto* queue = new SerialQueue("Brennix image encoding");
    return *queue;
}

void deliver(MainQueue& mainQueue, ImageDataCompletion completion,
             std::optional<std::vector<std::uint8_t>> data) {
    if (!completion) return;
    // The lambda is mutable so that the bytes can be moved into the completion instead of copied.
    mainQueue.post([completion = std::move(completion), data = std::move(data)]() mutable {
        completion(std::move(data));
    });
}

void encodeLater(std::function<std::optional<RasterImage>()> picture, Encoder encoder,
                 ImageDataCompletion completion, MainQueue& mainQueue) {
    // The main queue is captured by reference, so it has to outlive the queued work.
    encodingQueue().async([picture = std::move(picture), encoder = std::move(encoder),
                           completion = std::move(completion), &mainQueue]() mutable {
        std::optional<std::vector<std::uint8_t>> data;
        // The picture is made here, on the worker, so a costly one does not hold up the caller.
        // Without a picture the encoder is skipped and the completion still gets its empty answer.
        if (auto image = picture()) data = encoder(*image);
        deliver(mainQueue, std::move(completion), std::move(data));
    });
}

Encoder pngEncoder() {
    return [](const RasterImage& image) { return encodePNG(image); };
}

Encoder jpegEncoder(double quality) {
    return [quality](const RasterImage& image) { return encodeJPEG(image, quality); };
}

void capture(std::optional<RgbColor> background, const FrameSource& window, Encoder encoder,
             ImageDataCompletion completion, MainQueue& mainQueue) {
    // The shared pointer keeps this frame alive for the worker, which never touches the source:
    // frames that arrive later do not change the screenshot, and the source may go away meanwhile.
    auto frame = window.latestFrame();
    if (!frame) {
        deliver(mainQueue, std::move(completion), std::nullopt);
        return;
    }
    encodeLater(
        [frame = std::move(frame), background]() -> std::optional<RasterImage> {
            auto image = frame->toRasterImage();
            if (background) image = flattened(std::move(image), *background);
            return image;
        },
        std::move(encoder), std::move(completion), mainQueue);
}

// Maps 0 to 1 onto 0 to 255, rounding to nearest and clamping first: 0.5 gives 127.5 and so 128,
// and 2.0 gives 255.
std::uint8_t channel(double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255));
}

}  // namespace

void encodeImageAsPng(std::optional<RasterImage> image, ImageDataCompletion completion,
                      MainQueue& mainQueue) {
    encodeLater([image = std::move(image)] { return image; }, pngEncoder(), std::move(completion),
                mainQueue);
}

void encodeImageAsJpeg(std::optional<RasterImage> image, ImageDataCompletion completion,
                       double quality, MainQueue& mainQueue) {
    encodeLater([image = std::move(image)] { return image; }, jpegEncoder(quality),
                std::move(completion), mainQueue);
}

void captureHeadlessWindowPNG(std::optional<RgbColor> background, const FrameSource& window,
                              ImageDataCompletion completion, MainQueue& mainQueue) {
    capture(background, window, pngEncoder(), std::move(completion), mainQueue);
}

void captureHeadlessWindowJPEG(std::optional<RgbColor> background, const FrameSource& window,
                               ImageDataCompletion completion, double quality,
                               MainQueue& mainQueue) {
    capture(background, window, jpegEncoder(quality), std::move(completion), mainQueue);
}

void captureHeadlessWindowRaster(std::optional<RgbColor> background, const FrameSource& window,
                                 RasterCompletion completion) {
    auto frame = window.latestFrame();
    if (!frame) {
        // With no frame the completion runs right here, on the calling thread, before the function
        // returns.
        if (completion) completion(std::nullopt);
        return;
    }
    encodingQueue().async([frame = std::move(frame), background,
                           completion = std::move(completion)]() mutable {
        auto image = frame->toRasterImage();
        if (background) image = flattened(std::move(image), *background);
        if (completion) completion(std::move(image));
    });
}

RasterImage flattened(RasterImage image, const RgbColor& background) {
    if (!image.isValid()) return image;
    const std::uint8_t under[3] = {channel(background.red), channel(background.green),
                                   channel(background.blue)};
    // The bound is on the alpha byte, so fewer than four bytes left at the end are not touched.
    for (std::size_t pixel = 0; pixel + 3 < image.rgba.size(); pixel += 4) {
        const unsigned alpha = image.rgba[pixel + 3];
        if (alpha == 255) continue;
        for (std::size_t c = 0; c < 3; ++c) {
            const unsigned over = image.rgba[pixel + c];
            // Colours are weighted by alpha here, so they are taken as not yet multiplied by it.
            // Adding 127 rounds to nearest: 100 over 50 at alpha 100 is (10000 + 7750 + 127) / 255
            // = 70, where plain division would give 69. The largest sum, 255 * 255 + 127, still
            // yields 255, so the cast loses nothing.
            image.rgba[pixel + c] =
                static_cast<std::uint8_t>((over * alpha + under[c] * (255 - alpha) + 127) / 255);
        }
        image.rgba[pixel + 3] = 255;
    }
    return image;
}

}  // namespace brennix
