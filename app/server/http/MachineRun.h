#pragma once

#include <string>

namespace brennix {

// One run of one machine: the name it ran under when a channel opened, and the run's own web
// token, which no other run of any machine shares. A channel holds the run it opened on and
// reaches the machine only while that run is the machine's current one.
struct MachineRun {
    std::string machineName;
    std::string runToken;

    bool operator==(const MachineRun&) const = default;
};

}  // namespace brennix
