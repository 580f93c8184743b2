/*
 * Defines the transport protocols a port forward can use and their stored texts.
 */
#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The transport protocol of a port forward.
enum class PortForwardingProtocol { tcp, udp };

template <>
struct EnumTexts<PortForwardingProtocol> {
    static constexpr std::string_view kName = "PortForwardingProtocol";
    // The upper-case texts differ from the enumerator names, so renaming an enumerator leaves
    // stored data readable.
    static constexpr std::array<EnumCase<PortForwardingProtocol>, 2> kCases{{
        {PortForwardingProtocol::tcp, "TCP"},
        {PortForwardingProtocol::udp, "UDP"},
    }};
};

}  // namespace brennix
