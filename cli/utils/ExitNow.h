#pragma once

#include <stdexcept>
#include <string>

namespace zelk {

// Ends the process with `code` from deep inside a command (profile problems, the launcher, an
// unbuildable action URL, a refused token scope, ...). Only main catches it, so an exit raised
// inside the interactive shell ends the whole process.
struct ExitNow {
    int code = 1;
};

// A command's own check of its values failed: main prints the message and the command's usage
// on standard error and exits with the usage status.
class ValidationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Exit statuses of a run of zelk.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 64;

}  // namespace zelk
