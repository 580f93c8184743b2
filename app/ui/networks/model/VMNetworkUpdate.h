#pragma once

#include <cstdint>
#include <optional>
#include <string>


namespace brennix {

// One adapter of one machine that a saved network change rewrites: moved to the network's new
// name, stripped of its port-forwarding rules, or both. Built and used within one save.
struct VMNetworkUpdate {
    std::int64_t networkIndex = 0;
    std::string vmName;
    std::optional<std::string> newType;
    bool clearPortForwarding = false;
};

}  // namespace brennix
