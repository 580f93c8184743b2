#pragma once

#include <string>
#include <vector>

namespace brennix {

// The extra details of one machine: processors, memory, disk use, addresses and the external
// files its configuration names that are gone.
struct VMExtras {
    std::string cpu;
    std::string ram;
    // "12.3 / 40 GB (+1.5 GB CP)"; empty without a disk inside the bundle.
    std::string disk;
    // IPv4 addresses joined with ", "; empty without a run-time manager or a known address.
    std::string ip;
    // The disks use more than 0.85 of their configured size.
    bool diskWarning = false;
    std::vector<std::string> missingPaths;

    bool operator==(const VMExtras&) const = default;
};

}  // namespace brennix
