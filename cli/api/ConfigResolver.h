#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/api/Output.h"
#include "cli/models/RemoteOptions.h"
#include "cli/models/ResolvedConfig.h"
#include "common/GroupUserDefaultManager.h"

namespace zelk {

// What a resolution reads besides the options: the environment, the home folder holding
// ".zelkrc", and the group store shared with the application.
struct ResolutionContext {
    std::function<std::optional<std::string>(const std::string&)> variable;
    std::filesystem::path homeFolder;
    std::function<brennix::common::GroupUserDefaultManager&()> groupStore;

    // The process environment, $HOME and the shared group store.
    static ResolutionContext process();
};

// "localhost", "::1" and IPv4 addresses in 127.0.0.0/8: the hosts that may receive the local
// master token.
bool isLoopbackHost(std::string_view host);

// The group store, once it is known to be readable. A group.json that exists but cannot be read
// is never replaced by defaults: its error goes to standard error and the process ends (ExitNow 1).
brennix::common::GroupUserDefaultManager& readableGroupStore(const ResolutionContext& context,
                                                             Output& output);

// Turns the connection options into the connection of one command run: options, then
// ZELK_SERVER/ZELK_PORT/ZELK_TOKEN/ZELK_SECURE/ZELK_TRUST_CERT, then the named profile of
// ~/.zelkrc, then the group store. Installs the TLS policy for a secure local target or a
// trusted certificate. Profile problems, a remote host without its own token and an unreadable
// group store end the process (ExitNow 1) with a message on standard error.
ResolvedConfig resolveConfig(const RemoteOptions& options, const ResolutionContext& context,
                             Output& output = Output::standard());
ResolvedConfig resolveConfig(const RemoteOptions& options, Output& output = Output::standard());

}  // namespace zelk
