#pragma once

#include <optional>
#include <string>

namespace brennix {

class BrennixManager;

// A reason an action is refused; reported as an error.
struct PrecheckRefusal {
    std::string message;
    bool isError = false;

    bool operator==(const PrecheckRefusal&) const = default;
};

// Why no checkpoint, or no linked clone, of the machine can be made now (password protected,
// no disk inside its bundle, not stopped, or a saved state); none when it can.
std::optional<PrecheckRefusal> checkpointRefusal(BrennixManager& library, const std::string& name);
std::optional<PrecheckRefusal> linkedCloneRefusal(BrennixManager& library, const std::string& name);

}  // namespace brennix
