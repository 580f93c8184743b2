#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brennix {

// Where a network block device is served.
struct NetworkBlockDeviceAddress {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 10809;
    std::string exportName;  // percent-decoded; empty for the server's default export

    bool operator==(const NetworkBlockDeviceAddress&) const = default;
};

// Whether `text` starts with a URL scheme ("letter *(letter / digit / + / - / .)" then ":");
// text without one is not a URL at all.
bool hasURLScheme(std::string_view text);

// The address of an "nbd://host[:port]/export" URL (IPv6 hosts in brackets, port 10809 when
// absent, the export percent-decoded), or none for any other text: another scheme, user
// information, a query or fragment, an empty host, a bad port or escape.
std::optional<NetworkBlockDeviceAddress> parseNetworkBlockDeviceURL(std::string_view url);

}  // namespace brennix
