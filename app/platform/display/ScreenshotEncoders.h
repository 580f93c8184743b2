#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/MainQueue.h"
#include "model/RgbColor.h"
#include "platform/display/FrameSource.h"
#include "platform/image/RasterImage.h"

namespace brennix {

// Receives encoded image bytes, or nothing when there was no picture or it could not be
// encoded.
using ImageDataCompletion = std::function<void(std::optional<std::vector<std::uint8_t>> data)>;

// Encode on a worker thread and call `completion` on `mainQueue`. No picture, or one that
// cannot be encoded, gives nothing. The JPEG quality runs from 0 to 1 (see encodeJPEG).
void encodeImageAsPng(std::optional<RasterImage> image, ImageDataCompletion completion,
                      MainQueue& mainQueue = MainQueue::shared());
void encodeImageAsJpeg(std::optional<RasterImage> image, ImageDataCompletion completion,
                       double quality, MainQueue& mainQueue = MainQueue::shared());

// The latest frame of `window` as PNG or JPEG, laid over `background` where it is not opaque;
// nothing when the source has no frame. Encoding runs off the main thread and `completion`
// runs on `mainQueue`.
void captureHeadlessWindowPNG(std::optional<RgbColor> background, const FrameSource& window,
                              ImageDataCompletion completion,
                              MainQueue& mainQueue = MainQueue::shared());
void captureHeadlessWindowJPEG(std::optional<RgbColor> background, const FrameSource& window,
                               ImageDataCompletion completion, double quality,
                               MainQueue& mainQueue = MainQueue::shared());

// The latest frame of `window` as pixels, laid over `background` where it is not opaque;
// nothing when the source has no frame. The copy is made off the calling thread and
// `completion` runs on that worker: whoever compares or encodes the picture takes it on.
void captureHeadlessWindowRaster(std::optional<RgbColor> background, const FrameSource& window,
                                 RasterCompletion completion);

// `image` with every pixel that is not opaque laid over `background` (taken as opaque).
RasterImage flattened(RasterImage image, const RgbColor& background);

}  // namespace brennix
