#pragma once

#include <QIcon>
#include <filesystem>
#include <memory>

#include "lifecycle/CommandLineOptions.h"
#include "lifecycle/InstanceChannel.h"

namespace brennix {

// The application's start-up: creates every service, window factory and hook and wires them
// together, then runs the event loop. The caller holds the instance lock.
class BrennixApplication {
public:
    struct Launch {
        CommandLineOptions options;
        std::filesystem::path socketPath;
        std::filesystem::path cwd;
    };

    // Chooses the offscreen platform when no display is set; call before any Qt object exists.
    static void chooseOffscreenWhenHeadless();

    // The application's icon: "icons/brennix-32.png" and "icons/brennix-64.png" of the
    // resources folder (a file that cannot be read adds no size). Needs the application object.
    static QIcon applicationIcon();

    // Runs the application; answers the process's exit status.
    static int run(int& argc, char** argv, const Launch& launch);
};

}  // namespace brennix
