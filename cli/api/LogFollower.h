#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"
#include "cli/models/ResolvedConfig.h"

namespace zelk {

// A date-time text of the internet form shown as "yyyy-MM-dd HH:mm:ss" in the local time zone;
// any other text unchanged.
std::string renderLogTimestamp(std::string_view timestamp);

// "  <time>  <TYPE >  <message>": the type upper-cased and fitted to five characters.
std::string logEntryLine(std::string_view timestamp, std::string_view type,
                         std::string_view message);

// "/vm/logs": the entries of a machine's log, oldest first. `format` "json" prints the body as it
// came. Never ends the process.
void callAPILogs(const std::string& url, const std::string& token, const std::string& format,
                 Output& output = Output::standard());
void printLogsAnswer(const TransportResult& result, const std::string& format, Output& output);

// The request target of the log socket: "/ws/logs/" + the name encoded once as a path segment,
// then "?token=" + the token.
std::string logSocketTarget(std::string_view vmName, std::string_view token);

// Follows the log socket of `vmName` and prints each new entry until the server closes the
// connection (0), the server is not reached or refuses the connection ("❌ API error: " and the
// reason on standard error, 1), the server sends an error (its message on standard error, 1)
// or, when `handleInterrupt` is set, Ctrl-C closes the socket with code 1000 (0). An address
// that cannot be built prints "❌ Failed to construct WebSocket URL" on standard error (1).
// A secure follow whose TLS handshake the server answered in plain HTTP follows it once more
// without TLS where the TLS policy says so (retriesWithoutTls), as requests do. Answers the exit
// status.
int runLogFollow(const std::string& vmName, const ResolvedConfig& cfg, Output& output,
                 bool handleInterrupt);

// runLogFollow with Ctrl-C handling; ends the process with its status (ExitNow).
[[noreturn]] void followLogs(const std::string& vmName, const ResolvedConfig& cfg,
                             Output& output = Output::standard());

}  // namespace zelk
