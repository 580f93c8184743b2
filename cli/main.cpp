#include <string>
#include <vector>

#include "cli/commands/CommandTable.h"
#include "cli/utils/ExitNow.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return zelk::runCommandLine(zelk::commandTable(), args);
    } catch (const zelk::ExitNow& exit) {
        return exit.code;
    }
}
