#include "server/sockets/ScreenPatches.h"

#include <algorithm>
#include <cstring>

namespace brennix {

namespace {

void putLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int byte = 0; byte < bytes; ++byte) {
        out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
    }
}

// Whether the tile at column `tx` differs between the rows `top` to `bottom` of two pictures
// of the same size.
bool tileDiffers(const RasterImage& before, const RasterImage& after, int tx, int top,
                 int bottom) {
    const auto rowBytes = static_cast<std::size_t>(after.width) * 4;
    const auto left = static_cast<std::size_t>(tx) * ScreenPatches::kTile * 4;
    const auto length =
        std::min<std::size_t>(static_cast<std::size_t>(ScreenPatches::kTile) * 4, rowBytes - left);
    for (int y = top; y < bottom; ++y) {
        const auto offset = static_cast<std::size_t>(y) * rowBytes + left;
        if (std::memcmp(before.rgba.data() + offset, after.rgba.data() + offset, length) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<ScreenRegion> ScreenPatches::changedRegions(const RasterImage& before,
                                                        const RasterImage& after) {
    std::vector<ScreenRegion> regions;
    if (!before.isValid() || !after.isValid() || before.width != after.width ||
        before.height != after.height) {
        return regions;
    }
    const int columns = (after.width + kTile - 1) / kTile;
    const int rows = (after.height + kTile - 1) / kTile;
    // Regions that reach the row of tiles above, and may grow down.
    std::vector<std::size_t> open;
    for (int ty = 0; ty < rows; ++ty) {
        const int top = ty * kTile;
        const int bottom = std::min(top + kTile, after.height);
        std::vector<std::size_t> stillOpen;
        for (int tx = 0; tx < columns;) {
            if (!tileDiffers(before, after, tx, top, bottom)) {
                ++tx;
                continue;
            }
            int end = tx + 1;
            while (end < columns && tileDiffers(before, after, end, top, bottom)) ++end;
            const ScreenRegion run{tx * kTile, top, std::min(end * kTile, after.width) - tx * kTile,
                                   bottom - top};
            const auto above = std::find_if(open.begin(), open.end(), [&](std::size_t index) {
                const auto& region = regions[index];
                return region.x == run.x && region.width == run.width &&
                       region.y + region.height == top;
            });
            if (above != open.end()) {
                regions[*above].height += run.height;
                stillOpen.push_back(*above);
            } else {
                regions.push_back(run);
                stillOpen.push_back(regions.size() - 1);
            }
            tx = end;
        }
        open.swap(stillOpen);
    }
    std::sort(regions.begin(), regions.end(), [](const ScreenRegion& a, const ScreenRegion& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    return regions;
}

bool ScreenPatches::wholePictureIsBetter(const std::vector<ScreenRegion>& regions, int width,
                                         int height) {
    if (regions.size() > kMaxPatches) return true;
    std::int64_t area = 0;
    for (const auto& region : regions) {
        area += static_cast<std::int64_t>(region.width) * region.height;
    }
    return area * 2 > static_cast<std::int64_t>(width) * height;
}

RasterImage ScreenPatches::cropped(const RasterImage& picture, const ScreenRegion& region) {
    RasterImage part;
    part.width = region.width;
    part.height = region.height;
    const auto rowBytes = static_cast<std::size_t>(region.width) * 4;
    part.rgba.resize(rowBytes * static_cast<std::size_t>(region.height));
    for (int y = 0; y < region.height; ++y) {
        const auto from = (static_cast<std::size_t>(region.y + y) * picture.width + region.x) * 4;
        std::memcpy(part.rgba.data() + static_cast<std::size_t>(y) * rowBytes,
                    picture.rgba.data() + from, rowBytes);
    }
    return part;
}

std::optional<std::string> ScreenPatches::message(const RasterImage& picture,
                                                  const std::vector<ScreenRegion>& regions,
                                                  double quality) {
    std::string out;
    out.push_back('\x02');
    putLittleEndian(out, static_cast<std::uint32_t>(picture.width), 2);
    putLittleEndian(out, static_cast<std::uint32_t>(picture.height), 2);
    putLittleEndian(out, static_cast<std::uint32_t>(regions.size()), 2);
    for (const auto& region : regions) {
        const auto jpeg = encodeJPEG(cropped(picture, region), quality);
        if (!jpeg) return std::nullopt;
        putLittleEndian(out, static_cast<std::uint32_t>(region.x), 2);
        putLittleEndian(out, static_cast<std::uint32_t>(region.y), 2);
        putLittleEndian(out, static_cast<std::uint32_t>(jpeg->size()), 4);
        out.append(jpeg->begin(), jpeg->end());
    }
    return out;
}

}  // namespace brennix
