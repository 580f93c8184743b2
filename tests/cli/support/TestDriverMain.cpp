// zelk-test-driver: runs the client functions that end the process on their own: the download
// loop, which has no command yet, and the log follower.
//
//   zelk-test-driver download <port> <token> <query> [--secure]
//   zelk-test-driver follow <port> <token> <machine name> [--secure]
//
// Both talk to 127.0.0.1 at <port>; --secure uses HTTPS/WSS with the local certificate policy.
#include <iostream>
#include <string>

#include "cli/api/APIClient.h"
#include "cli/api/DownloadProgress.h"
#include "cli/api/LogFollower.h"
#include "cli/api/TlsPolicy.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/TextParsing.h"

int main(int argc, char** argv) {
    const std::string usage =
        "usage: zelk-test-driver download|follow <port> <token> <argument> [--secure]\n";
    if (argc < 5 || argc > 6 || (argc == 6 && std::string(argv[5]) != "--secure")) {
        std::cerr << usage;
        return 64;
    }
    const std::string mode = argv[1];
    const auto port = zelk::parseInteger(argv[2]);
    if (!port || (mode != "download" && mode != "follow")) {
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
        if (mode == "download") {
            const auto url = zelk::apiURL(cfg, "/vm/images/get", {{"q", argument}});
            if (!url) return 1;
            zelk::callAPIDownloadStart(*url, cfg.token, cfg);
            return 0;
        }
        zelk::followLogs(argument, cfg);
    } catch (const zelk::ExitNow& exit) {
        return exit.code;
    }
    return 0;
}
