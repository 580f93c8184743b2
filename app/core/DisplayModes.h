#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <unordered_set>

namespace brennix {

// A screen size in pixels.
struct Resolution {
    int width = 0;
    int height = 0;

    bool operator==(const Resolution&) const = default;
};

}  // namespace brennix

template <>
struct std::hash<brennix::Resolution> {
    std::size_t operator()(const brennix::Resolution& resolution) const noexcept;
};

namespace brennix {

// The sizes the host's displays offer: the modes of every connected connector under the
// kernel's DRM folder `root`, each size once. When no connector offers a mode (servers,
// virtual machines) it answers a fixed set of common sizes from 640×480 to 3840×2160.
std::unordered_set<Resolution> availableDisplayResolutions(
    const std::filesystem::path& root = "/sys/class/drm");

// The sizes answered when no display reports its modes.
const std::unordered_set<Resolution>& fallbackDisplayResolutions();

}  // namespace brennix
