#include "core/MachineNames.h"

#include <algorithm>

#include "common/Random.h"
#include "common/UTF8.h"
#include "model/ConfigText.h"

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

ListedMachineMatch matchListedMachine(const std::vector<std::string>& listed,
                                      std::string_view name) {
    ListedMachineMatch match;
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) {
        match.machine = std::string(name);
        return match;
    }
    const std::string trimmed = common::trimmedWhiteSpace(name);
    if (trimmed.empty()) return match;
    for (const std::string& item : listed) {
        if (canonicallyEquivalent(common::trimmedWhiteSpace(item), trimmed)) {
            match.candidates.push_back(item);
        }
    }
    if (match.candidates.size() == 1) {
        match.machine = std::move(match.candidates.front());
        match.candidates.clear();
    }
    return match;
}

bool isMachineNameTaken(const std::vector<std::string>& listed, std::string_view name) {
    const ListedMachineMatch match = matchListedMachine(listed, name);
    return match.machine || !match.candidates.empty();
}

}  // namespace brennix
