#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brennix {

// The figures of the memory balloon popover, in MB: the configured memory M and the chosen
// guest memory S. Numbers are plain digits.
struct BalloonFigures {
    static constexpr std::int64_t kStep = 256;

    std::int64_t maximum = 0;   // M
    std::int64_t selected = 0;  // S

    // The popover opens at the last target applied, else at M.
    static BalloonFigures opening(std::int64_t memorySize, std::optional<std::int64_t> target) {
        return {memorySize, target.value_or(memorySize)};
    }

    std::int64_t reclaimed() const { return maximum - selected; }
    // The guest's part of the bar: S / M, 1 when M is 0 or less.
    double guestShare() const { return maximum <= 0 ? 1.0 : double(selected) / double(maximum); }
    // The slider's range is 256 to M in steps of 256; below 256 MB it is empty and the slider
    // stays at M, disabled.
    bool sliderEnabled() const { return maximum >= kStep; }
    // What "Apply" sets: S, or M while the slider is disabled.
    std::int64_t applied() const { return sliderEnabled() ? selected : maximum; }

    std::string guestText() const { return std::to_string(selected) + " MB \u2192 guest"; }
    std::string maximumText() const { return "Max: " + std::to_string(maximum) + " MB"; }
    // Empty while less than 1 MB is reclaimed.
    std::string reclaimedText() const {
        return reclaimed() >= 1 ? std::to_string(reclaimed()) + " MB reclaimed" : std::string();
    }
};

}  // namespace brennix
