// zelk-test-driver: runs the log follower, which ends the process on its own, outside a command.
//
//   zelk-test-driver follow <port> <token> <machine name> [--secure]
//
// It talks to 127.0.0.1 at <port>; --secure uses WSS with the local certificate policy.
#include <iostream>
#include <string>

#include "cli/api/LogFollower.h"
#include "cli/api/TlsPolicy.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/TextParsing.h"

int main(int argc, char** argv) {
    const std::string usage =
        "usage: zelk-test-driver follow <port> <token> <argument> [--secure]\n";
    if (argc < 5 || argc > 6 || (argc == 6 && std::string(argv[5]) != "--secure")) {
        std::cerr << usage;
        return 64;
    }
    const std::string mode = argv[1];
    const auto port = zelk::parseInteger(argv[2]);
    if (!port || mode != "follow") {
        std::cerr << usage;
        return 64;
    }
    zelk::ResolvedConfig cfg;
    cfg.host = "127.0.0.1";
    cfg.port = *port;
    cfg.token = argv[3];
    cfg.isRemote = true;
    cfg.secure = argc == 6;
    if (cfg.secure) zelk::installTlsPolicy(false);
    const std::string argument = argv[4];
    try {
        zelk::followLogs(argument, cfg);
    } catch (const zelk::ExitNow& exit) {
        return exit.code;
    }
    return 0;
}
