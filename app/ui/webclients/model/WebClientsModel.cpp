/*
 * Shapes the running machines' screen-client sessions into the rows and texts of a window.
 * Sessions are gathered per machine from the library, then flattened and sorted into one list; the
 * remaining functions turn a time span, port or count into display text. Nothing here keeps state,
 * so the order of calls does not matter.
 */
#include "ui/webclients/model/WebClientsModel.h"

#include <algorithm>

#include "common/Counted.h"
#include "library/BrennixManager.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix::webclients {

std::vector<WebClientSession> sortedSessions(
    const std::vector<std::vector<WebClientSession>>& perMachine) {
    std::vector<WebClientSession> sessions;
    for (const auto& machine : perMachine) sessions.insert(sessions.end(), machine.begin(), machine.end());
    // Sorting by name alone suffices because the sort is stable: clients of one machine compare
    // equal and stay in the order in which they were appended.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const WebClientSession& a, const WebClientSession& b) {
                         return a.vmName < b.vmName;
                     });
    return sessions;
}

std::vector<std::vector<WebClientSession>> librarySessions(const BrennixManager& library) {
    std::vector<std::vector<WebClientSession>> sessions;
    for (const auto& [name, handle] : library.virtualMachines()) {
        // A handle of another type gives null and is skipped, so it adds no empty list.
        if (const auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(handle)) {
            sessions.push_back(manager->webWsSessions());
        }
    }
    return sessions;
}

std::string durationText(std::chrono::system_clock::time_point connectedAt,
                         std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - connectedAt).count();
    // 59 gives "59s", 60 gives "1m 0s" and 3700 gives "61m 40s".
    if (seconds > 59) {
        return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
    }
    return std::to_string(seconds) + "s";
}

std::string serverAddress(bool https, int port) {
    return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

std::string connectionCount(std::size_t count) {
    if (count == 0) return "No active connections";
    return common::counted(count, "active connection");
}

std::string footerPort(int port) { return "CLI Server port " + std::to_string(port); }

}  // namespace brennix::webclients
