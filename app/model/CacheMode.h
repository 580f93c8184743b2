#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// How a disk image is cached; `auto_` is the automatic mode (`auto` is a keyword).
enum class CacheMode { auto_, cached, uncached };

template <>
struct EnumTexts<CacheMode> {
    static constexpr std::string_view kName = "CacheMode";
    static constexpr std::array<EnumCase<CacheMode>, 3> kCases{{
        {CacheMode::auto_, "Auto"},
        {CacheMode::cached, "Cached"},
        {CacheMode::uncached, "Uncached"},
    }};
};

}  // namespace brennix
