#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "lifecycle/CommandLineOptions.h"
#include "lifecycle/ShortcutActions.h"

namespace brennix {

class ControlURLHandler;

// Carries out the arguments of a launch: the instance's own and those later launches forward.
// Main thread.
class LaunchRequests {
public:
    struct Hooks {
        ControlURLHandler* controlURLs = nullptr;
        // A bundle to import (its path holds "zelk").
        std::function<void(const std::filesystem::path& bundle)> openImport;
        // Shows, raises and activates the main window, making one when none exists.
        std::function<void()> showMainWindow;
    };

    explicit LaunchRequests(Hooks hooks) : hooks_(std::move(hooks)) {}

    // `forwarded` tells a later launch's request from the instance's own arguments: only a
    // forwarded request without any argument brings the main window forward. `reply` gets the
    // output and exit code (later, for an action); `isCancelled` tells that the asker left.
    void handle(const CommandLineOptions& options, const std::filesystem::path& cwd, bool forwarded,
                std::function<bool()> isCancelled, std::function<void(ShortcutReply)> reply);

private:
    Hooks hooks_;
};

}  // namespace brennix
