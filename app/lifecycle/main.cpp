#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "common/AppIdentity.h"
#include "common/MainThread.h"
#include "lifecycle/BrennixApplication.h"
#include "lifecycle/CommandLineOptions.h"
#include "lifecycle/InstanceChannel.h"

using namespace brennix;

namespace {

// The descriptors Brennix may open: as many as the system lets it (the hard limit), not the
// customary soft limit of 1,024. The server's connection caps are held within what it got.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    // The thread that will draw the windows and answer the requests.
    common::designateMainThread();
    raiseDescriptorLimit();
    const std::vector<std::string> arguments(argv, argv + argc);
    auto parsed = parseCommandLine(arguments);
    if (auto* exit = std::get_if<CommandLineExit>(&parsed)) {
        std::cout << exit->standardOutput;
        std::cerr << exit->standardError;
        return exit->exitCode;
    }

    std::error_code error;
    std::filesystem::path cwd = std::filesystem::current_path(error);
    const std::filesystem::path socketPath = common::instanceSocketPath();
    if (auto prepared = prepareInstanceFolder(socketPath.parent_path()); !prepared.success) {
        std::cerr << "brennix: " << prepared.message << "\n";
        return 1;
    }

    InstanceLock lock(instanceLockPath(socketPath));
    if (!lock.tryLock()) {
        auto answer = sendToRunningInstance(socketPath, InstanceRequest{arguments, cwd.string()});
        if (auto* reply = std::get_if<InstanceAnswer>(&answer)) {
            std::cout << reply->output;
            if (!reply->output.empty() && reply->output.back() != '\n') std::cout << '\n';
            return reply->exitCode;
        }
        std::cerr << "Brennix is already running but does not answer.\n";
        return 1;
    }

    BrennixApplication::chooseOffscreenWhenHeadless();
    return BrennixApplication::run(
        argc, argv,
        BrennixApplication::Launch{std::get<CommandLineOptions>(parsed), socketPath, cwd});
}
