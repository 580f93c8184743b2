#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The kind of a custom host network: routed to the host's connection, or joining the machines
// and the host only.
enum class NetworkType { shared, hostOnly };

template <>
struct EnumTexts<NetworkType> {
    static constexpr std::string_view kName = "NetworkType";
    static constexpr std::array<EnumCase<NetworkType>, 2> kCases{{
        {NetworkType::shared, "Shared"},
        {NetworkType::hostOnly, "Host"},
    }};
};

}  // namespace brennix
