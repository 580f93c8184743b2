#include "core/MachineNames.h"

#include "common/Random.h"

namespace brennix {

std::string randomVirtualMachineName() {
    const std::string_view adjective =
        kMachineNameAdjectives[common::randomBelow(kMachineNameAdjectives.size())];
    const std::string_view noun = kMachineNameNouns[common::randomBelow(kMachineNameNouns.size())];
    std::string name(adjective);
    name += '-';
    name += noun;
    return name;
}

}  // namespace brennix
