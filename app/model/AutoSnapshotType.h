/*
 * Ties each snapshot occasion to the text that both stores and labels it, so rewording an entry
 * makes configurations saved with the old text fail to decode.
 */
#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// When automatic snapshots are taken.
enum class AutoSnapshotType { onStart, daily, weekly, monthly, onShutdown };

template <>
struct EnumTexts<AutoSnapshotType> {
    static constexpr std::string_view kName = "AutoSnapshotType";
    // A case left out of this table would be written as an empty text.
    static constexpr std::array<EnumCase<AutoSnapshotType>, 5> kCases{{
        {AutoSnapshotType::onStart, "On Start"},
        {AutoSnapshotType::daily, "Daily"},
        {AutoSnapshotType::weekly, "Weekly"},
        {AutoSnapshotType::monthly, "Monthly"},
        {AutoSnapshotType::onShutdown, "On Shutdown"},
    }};
};

}  // namespace brennix
