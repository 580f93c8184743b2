#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "runtime/WebClient.h"

namespace brennix {

class BrennixManager;

// What the "Active Web Clients" window shows: the screen clients of every running machine.
namespace webclients {

// The sessions of all machines, sorted stably by machine name (plain byte order), so that
// one machine's clients keep their order of registration.
std::vector<WebClientSession> sortedSessions(
    const std::vector<std::vector<WebClientSession>>& perMachine);
// The sessions of the machines of the library that have a run-time manager; main thread.
std::vector<std::vector<WebClientSession>> librarySessions(const BrennixManager& library);

// "42s", or "5m 3s" from one minute on; minutes never turn into hours.
std::string durationText(std::chrono::system_clock::time_point connectedAt,
                         std::chrono::system_clock::time_point now);
// "http://127.0.0.1:49152" or "https://…".
std::string serverAddress(bool https, int port);
// "No active connections", "1 active connection", "2 active connections".
std::string connectionCount(std::size_t count);
// "CLI Server port 49152".
std::string footerPort(int port);

inline constexpr const char* kEmptyTitle = "No active web clients";
inline constexpr const char* kEmptyCaption =
    "Web clients appear here when someone opens Remote Control in a browser.";
inline constexpr const char* kAutoRefresh = "Auto-refreshes every 2 seconds";

}  // namespace webclients
}  // namespace brennix
