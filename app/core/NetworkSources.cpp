/*
 * Finds the host's bridge devices in a sysfs folder and puts them between the NAT choice and the
 * custom networks; the folder is read anew on each call, so a bridge added to the host appears in
 * the next list.
 */
#include "core/NetworkSources.h"

#include <algorithm>
#include <system_error>

namespace brennix {

std::vector<BridgedInterface> bridgedInterfaces(const std::filesystem::path& sysfsRoot) {
    std::vector<BridgedInterface> interfaces;
    std::error_code error;
    // With an error code, neither opening nor stepping through the folder throws: a failure ends
    // the loop, and the bridges found so far are returned.
    for (std::filesystem::directory_iterator entry(sysfsRoot, error), end; !error && entry != end;
         entry.increment(error)) {
        // The entries are symbolic links to the device folders; is_directory follows them.
        std::error_code ignored;
        if (!std::filesystem::is_directory(entry->path() / "bridge", ignored)) continue;
        const std::string name = entry->path().filename().string();
        interfaces.push_back({name, name});
    }
    // The order of directory entries is unspecified, so without the sort the choices could change
    // places between calls.
    std::sort(interfaces.begin(), interfaces.end(),
              [](const BridgedInterface& a, const BridgedInterface& b) {
                  return a.identifier < b.identifier;
              });
    return interfaces;
}

std::vector<std::string> networkSourceNames(const std::vector<std::string>& customNetworkNames,
                                            const std::filesystem::path& sysfsRoot) {
    std::vector<std::string> names{"Default (NAT)"};
    for (const BridgedInterface& bridge : bridgedInterfaces(sysfsRoot)) {
        names.push_back(bridge.displayName);
    }
    names.insert(names.end(), customNetworkNames.begin(), customNetworkNames.end());
    return names;
}

}  // namespace brennix
