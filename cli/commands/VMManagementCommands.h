#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/api/APIClient.h"
#include "cli/api/Output.h"
#include "cli/commands/CommandTable.h"

namespace zelk {

// The commands of the root that manage machines, in their order among its subcommands: delete,
// clone, rename, logs, unlock, lock, create, balloon and servermode.
std::vector<CommandSpec> vmManagementCommands();

// The values `create` sends.
struct QuickCreateValues {
    std::string os;
    std::int64_t cpu = 0;
    std::int64_t memory = 0;
    std::int64_t disk = 0;
    std::string image;
};

// The first value `create` refuses, in the order system, processors, memory, disk and image;
// nothing when all pass. A system is "linux", "macos" or "mac" in any case; a blank image passes.
std::optional<std::string> quickCreateRefusal(const QuickCreateValues& values);

// The nonce of an unlock challenge answer. Prints "Error: Failed to reach server" when no JSON
// object came back and "Error: " with the server's message for an error answer, whatever the
// HTTP status.
std::optional<std::string> challengeNonce(const TransportResult& result, Output& output);

}  // namespace zelk
