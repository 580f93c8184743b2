#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"
#include "cli/commands/CommandTable.h"

namespace zelk {

// "list": the machine table, or the raw answer with "--format json".
CommandSpec listCommand();
// "watch": the live machine monitor.
CommandSpec watchCommand();

// The machine commands of the root, in their order: list, watch, the seven lifecycle commands
// (start, stop, shutdown, pause, resume, suspend, restart), status, info, ip, stats and
// screenshot.
std::vector<CommandSpec> vmCommands();

// The names of a status argument: split at every comma, each piece trimmed as every name is
// (common::trimmedWhiteSpace), empty pieces left out.
std::vector<std::string> statusNames(std::string_view argument);

// What `ip` prints for the answer of "/vm/info", looking only at the body: the addresses one per
// line, "VM is not running" for a stopped machine, "No IP address found (VM may still be
// booting)" otherwise, "❌ " and the server's message for an error, "❌ Failed to connect" when
// no JSON object came back.
void printIPAnswer(const TransportResult& result, Output& output);

// The quality item of a JPEG screenshot: the shortest decimal text that reads back to the same
// number, with ".0" added to a whole number ("0.85", "5.0").
std::string screenshotQualityText(double quality);

// The default file of a screenshot: "<name>-<seconds>.jpg" for the format "jpeg", else ".png".
std::string defaultScreenshotPath(std::string_view name, std::string_view format,
                                  std::int64_t seconds);

}  // namespace zelk
