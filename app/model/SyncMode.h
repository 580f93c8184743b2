#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// How writes to a disk image are synchronised.
enum class SyncMode { full, fsync, none };

template <>
struct EnumTexts<SyncMode> {
    static constexpr std::string_view kName = "SyncMode";
    static constexpr std::array<EnumCase<SyncMode>, 3> kCases{{
        {SyncMode::full, "Full"},
        {SyncMode::fsync, "FSync"},
        {SyncMode::none, "None"},
    }};
};

}  // namespace brennix
