#pragma once

#include <cstdint>
#include <string>

namespace zelk {

// Where one command run sends its requests, and with which token.
struct ResolvedConfig {
    std::string host;
    std::int64_t port = 0;
    std::string token;
    // A server was named by option, environment or profile; false means the local application.
    bool isRemote = false;
    bool secure = false;
    bool trustCertificate = false;

    bool operator==(const ResolvedConfig&) const = default;
};

}  // namespace zelk
