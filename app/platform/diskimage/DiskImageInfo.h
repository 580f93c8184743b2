#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/diskimage/DiskFormat.h"
#include "platform/diskimage/DiskImageError.h"

namespace brennix {

// What qemu-img tells about one image file.
struct DiskImageInfo {
    std::uint64_t virtualSize = 0;               // bytes the guest sees
    std::optional<std::uint64_t> allocatedSize;  // bytes the file takes on the host
    DiskFormat format = DiskFormat::raw;
    std::optional<std::string> backingFile;    // as stored in the image's header
    std::optional<std::string> backingFormat;  // as stored in the image's header

    bool operator==(const DiskImageInfo&) const = default;
};

// Reads the image at `path` as `format` with "qemu-img info --output=json -f <format> -U"
// (the image may be in use). Throws DiskImageError "qemu-img info failed: " + its error
// output when qemu-img fails or answers something unreadable.
DiskImageInfo info(const std::filesystem::path& path, DiskFormat format);

// Whether the qcow2 image at `path` holds anything of its own above its backing chain: a
// cluster written into it, zeros included ("qemu-img map --output=json -U", an extent of depth
// 0). Throws DiskImageError "qemu-img map failed: " + its error output when qemu-img fails (its
// chain does not open, say) or answers something unreadable.
bool holdsOwnData(const std::filesystem::path& path);

// How long one "qemu-img check" of an image of a copy may take.
inline constexpr std::chrono::seconds kImageCheckBound{300};

// Why the qcow2 image at `path` does not pass "qemu-img check" within `bound`: its header, its
// tables and the clusters they name are checked in the file itself, without opening the images
// it rests on. Leaked clusters lose no data and pass. None when it passes.
std::optional<std::string> qcow2CheckFailure(const std::filesystem::path& path,
                                             std::chrono::seconds bound = kImageCheckBound);

// What the first bytes of an image file say: whether it is a qcow2 image, and the backing file
// name its header stores (none without one).
struct ImageHeader {
    bool qcow2 = false;
    std::optional<std::string> backingFile;

    bool operator==(const ImageHeader&) const = default;
};

// The header of the image at `path`, read from the file itself (no helper program, a few
// hundred bytes). The file is opened without blocking and without following a link, and
// anything but a regular file is refused: throws DiskImageError whose text is the reason (the
// system's, "not a regular file") when it cannot be opened or read, or its header names a
// backing file it does not hold.
ImageHeader readImageHeader(const std::filesystem::path& path);

}  // namespace brennix
