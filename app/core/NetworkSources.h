#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brennix {

// A host interface a machine's network adapter can be bridged to.
struct BridgedInterface {
    std::string identifier;
    std::string displayName;

    bool operator==(const BridgedInterface&) const = default;
};

// Where the kernel lists the host's network interfaces.
inline const std::filesystem::path kSysfsNetworkRoot = "/sys/class/net";

// The host's Linux bridge devices: the entries of sysfsRoot that have a "bridge" subfolder,
// sorted by name, each with its name as identifier and display name. Empty when there is none or
// the folder cannot be read.
std::vector<BridgedInterface> bridgedInterfaces(
    const std::filesystem::path& sysfsRoot = kSysfsNetworkRoot);

// The choices for a network adapter's type: "Default (NAT)", then the bridge devices of
// sysfsRoot by name, then the given custom host networks in their order.
std::vector<std::string> networkSourceNames(
    const std::vector<std::string>& customNetworkNames,
    const std::filesystem::path& sysfsRoot = kSysfsNetworkRoot);

}  // namespace brennix
