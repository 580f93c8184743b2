#include <string>
#include <vector>

#include "cli/api/OpenSSLStart.h"
#include "cli/commands/CommandTable.h"
#include "cli/utils/ExitNow.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // One command runs, against the one target it resolves.
    zelk::startOpenSSLOnDemand();
    try {
        // Never taken apart: that is work no run needs.
        static const zelk::CommandSpec& table = *new zelk::CommandSpec(zelk::commandTableFor(args));
        return zelk::runCommandLine(table, args);
    } catch (const zelk::ExitNow& exit) {
        return exit.code;
    }
}
