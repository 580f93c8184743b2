/*
 * Reduces pictures of different sizes to grids of 64 × 48 grey averages, so that a screenshot and
 * a decoded video frame can be compared cell by cell. Both greyThumbnail overloads hand a grey
 * value per pixel to one averaging loop; meanDifference and contrast then work on the grids.
 */
#include "ScreenPictures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

namespace brennix::test {

namespace {

// A picture scaled to 64 × 48 by averaging boxes of grey levels; `grey(x, y)` gives one
// pixel's.
std::vector<double> thumbnail(int width, int height, const std::function<double(int, int)>& grey) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    std::vector<double> sums(kWidth * kHeight, 0.0);
    std::vector<int> counts(kWidth * kHeight, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Multiplying before the integer division keeps the position: at width 1280, x = 639
            // gives 639 * 64 / 1280 = 31, and the last x, 1279, gives 63.
            const int cell = (y * kHeight / height) * kWidth + x * kWidth / width;
            sums[cell] += grey(x, y);
            ++counts[cell];
        }
    }
    // In a picture smaller than the grid some cells get no pixel; they stay 0 instead of dividing
    // by zero.
    for (std::size_t i = 0; i < sums.size(); ++i) sums[i] /= std::max(1, counts[i]);
    return sums;
}

}  // namespace

std::optional<std::pair<int, int>> pngSize(const std::string& bytes) {
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 24 bytes reach the end of the height: 8 of signature, 4 of length, 4 of type, then two
    // big-endian words.
    if (bytes.size() < 24 || bytes.compare(0, 8, reinterpret_cast<const char*>(kSignature), 8) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0) {
        return std::nullopt;
    }
    const auto word = [&](std::size_t at) {
        int value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    return std::pair(word(16), word(20));
}

std::vector<double> greyThumbnail(const RasterImage& image) {
    return thumbnail(image.width, image.height, [&](int x, int y) {
        const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    });
}

std::vector<double> greyThumbnail(const DecodedLuma& picture) {
    return thumbnail(picture.width, picture.height, [&](int x, int y) {
        const double luma = picture.luma[static_cast<std::size_t>(y) * picture.width + x];
        // Luma 16 becomes 0 and 235 becomes 219 * 255 / 219 = 255; values beyond are clamped.
        return std::clamp((luma - 16) * 255 / 219, 0.0, 255.0);
    });
}

double meanDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double sum = 0;
    // Needs a to hold at least one grey level and b to be no shorter than a.
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

double contrast(const std::vector<double>& thumbnail) {
    const auto [darkest, brightest] = std::minmax_element(thumbnail.begin(), thumbnail.end());
    return *brightest - *darkest;
}

}  // namespace brennix::test
