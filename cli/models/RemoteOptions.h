#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

// The connection options of every command that talks to the server ("--profile", "--server",
// "--port", "--token", "--secure", "--trust-certificate").
struct RemoteOptions {
    std::optional<std::string> profile;
    std::optional<std::string> server;
    std::optional<std::int64_t> port;
    std::optional<std::string> token;
    bool secure = false;
    bool trustCertificate = false;

    bool operator==(const RemoteOptions&) const = default;
};

}  // namespace zelk
