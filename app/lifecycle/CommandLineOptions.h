#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brennix {

// brennix [--hidden] [--action ID [--vm NAME | --vm-id UUID]] [--search-result ID]
//         [URL-or-PATH ...]
struct CommandLineOptions {
    bool hidden = false;
    std::optional<std::string> action;
    std::optional<std::string> vmName;
    std::optional<std::string> vmId;
    std::optional<std::string> searchResult;
    std::vector<std::string> arguments;

    bool operator==(const CommandLineOptions&) const = default;
};

// What the program prints and exits with instead of running (help, version, usage errors).
struct CommandLineExit {
    std::string standardOutput;
    std::string standardError;
    int exitCode = 0;

    bool operator==(const CommandLineExit&) const = default;
};

// `argv` as the process got it, program name first.
std::variant<CommandLineOptions, CommandLineExit> parseCommandLine(
    const std::vector<std::string>& argv);

}  // namespace brennix
