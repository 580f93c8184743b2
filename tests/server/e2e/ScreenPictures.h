#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/RasterImage.h"
#include "platform/video/H264TestDecoder.h"

namespace brennix::test {

// Pictures of a guest's screen compared the way a person would: scaled to 64 × 48 grey levels
// (0-255, full range), so that scaling, compression and colour conversion differ only a little
// while other text or another picture differs a lot.

// Width and height from a PNG's header; none for anything else.
std::optional<std::pair<int, int>> pngSize(const std::string& bytes);

std::vector<double> greyThumbnail(const RasterImage& image);
// A decoder's luma is limited range (16-235); its thumbnail is in full range like a PNG's.
std::vector<double> greyThumbnail(const DecodedLuma& picture);

// The mean absolute difference of two thumbnails' grey levels.
double meanDifference(const std::vector<double>& a, const std::vector<double>& b);

// The brightest grey minus the darkest: 0 for a blank picture.
double contrast(const std::vector<double>& thumbnail);

}  // namespace brennix::test
