/*
 * Settles the host, port, token and TLS choices of one command run from several sources of falling
 * priority. The host comes first, because whether the target is remote decides if the group store
 * may supply the secure setting and the token. The store is reached only through
 * readableGroupStore and only when a value is needed from it, so a damaged store does not stop a
 * run that never asks for it. Problems are printed and then thrown as ExitNow, so a caller never
 * gets a half-filled configuration.
 */
#include "cli/api/ConfigResolver.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "cli/api/TlsPolicy.h"
#include "cli/models/ZelkConfig.h"
#include "cli/utils/ExitNow.h"
#include "cli/utils/TextParsing.h"
#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "common/XDGPaths.h"

namespace zelk {

namespace {

using brennix::common::GroupUserDefaultManager;

// Throws rather than exiting on the spot, so the stack unwinds up to whoever catches ExitNow.
// Being noreturn, it lets callers go on as if the failed case were gone.
[[noreturn]] void failWith(Output& output, std::string_view message) {
    output.errorLine(message);
    throw ExitNow{kExitFailure};
}

ProfileConfig loadProfile(const std::string& name, const ResolutionContext& context,
                          Output& output) {
    const std::filesystem::path path = context.homeFolder / ".zelkrc";
    std::error_code error;
    // This overload reports through the error code instead of throwing; a path that cannot be
    // examined therefore counts as not found.
    if (!std::filesystem::exists(path, error)) {
        failWith(output,
                 "❌ ~/.zelkrc not found. Create it with a \"profiles\" key to use --profile.");
    }
    ZelkConfig config;
    try {
        const auto text =
            brennix::common::readStoredFile(path, brennix::common::kRecordFileReadLimit);
        // Thrown inside the try block on purpose: an unreadable file, invalid JSON and JSON of the
        // wrong shape all end in the one message below.
        if (!text) throw ZelkConfigError("unreadable");
        config = nlohmann::json::parse(*text).get<ZelkConfig>();
    } catch (const std::exception&) {
        failWith(output, "❌ Failed to parse ~/.zelkrc — check that it is valid JSON.");
    }
    const auto found = config.profiles.find(name);
    if (found == config.profiles.end()) {
        failWith(output, "❌ Profile '" + name + "' not found in ~/.zelkrc");
    }
    return found->second;
}

}  // namespace

ResolutionContext ResolutionContext::process() {
    // The home folder is fixed when the context is built, while variables and the store are looked
    // up at each call. A variable that is set but empty comes back as an empty text, not as
    // nothing, so it still counts as given.
    return ResolutionContext{
        [](const std::string& name) -> std::optional<std::string> {
            const char* value = std::getenv(name.c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
        },
        brennix::common::homeFolder(),
        []() -> GroupUserDefaultManager& { return GroupUserDefaultManager::shared(); }};
}

bool isLoopbackHost(std::string_view host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr address{};
    const std::string text(host);
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    return (ntohl(address.s_addr) >> 24) == 127;
}

GroupUserDefaultManager& readableGroupStore(const ResolutionContext& context, Output& output) {
    GroupUserDefaultManager& store = context.groupStore();
    if (const auto error = store.fileError()) failWith(output, "❌ " + error->message);
    return store;
}

ResolvedConfig resolveConfig(const RemoteOptions& options, const ResolutionContext& context,
                             Output& output) {
    // 1. The environment, read once.
    const auto envServer = context.variable("ZELK_SERVER");
    std::optional<std::int64_t> envPort;
    if (const auto text = context.variable("ZELK_PORT")) envPort = parseInteger(*text);
    const auto envToken = context.variable("ZELK_TOKEN");
    const auto envSecure = context.variable("ZELK_SECURE");
    const auto envTrust = context.variable("ZELK_TRUST_CERT");

    // 2. The named profile, only when one was asked for.
    std::optional<ProfileConfig> profile;
    // Loaded before any value is chosen, so a wrong profile name ends the run even if the options
    // already supply everything.
    if (options.profile) profile = loadProfile(*options.profile, context, output);

    ResolvedConfig config;

    // 3. Host: the first source that names one makes the target remote, whatever it names.
    if (options.server) {
        config.host = *options.server;
    } else if (envServer) {
        config.host = *envServer;
    } else if (profile && profile->server) {
        config.host = *profile->server;
    }
    config.isRemote = options.server || envServer || (profile && profile->server);
    if (!config.isRemote) config.host = "127.0.0.1";

    // 4. and 5. No source can switch off what another switched on.
    config.trustCertificate = options.trustCertificate || (envTrust && isTruthy(*envTrust)) ||
                              (profile && profile->trustCertificate.value_or(false));
    config.secure = options.secure || (envSecure && isTruthy(*envSecure)) ||
                    (profile && profile->secure.value_or(false));
    // Only an unnamed, local target takes the application's HTTPS setting. With "--server
    // localhost" the target counts as remote, and secure must come from an option, the environment
    // or the profile.
    if (!config.secure && !config.isRemote) {
        config.secure = readableGroupStore(context, output).httpsEnabled();
    }

    // 6. Port and token; the group store only when nothing earlier gives a value.
    if (options.port) {
        config.port = *options.port;
    } else if (envPort) {
        config.port = *envPort;
    } else if (profile && profile->port) {
        config.port = *profile->port;
    } else {
        // Reached for remote targets as well: a named host without a port gets the port of the
        // local store.
        config.port = readableGroupStore(context, output).httpPort();
    }

    if (options.token) {
        config.token = *options.token;
    } else if (envToken) {
        config.token = *envToken;
    } else if (profile && profile->token) {
        config.token = *profile->token;
    } else if (!config.isRemote || isLoopbackHost(config.host)) {
        auto& store = readableGroupStore(context, output);
        // Asked before the token is read, so a token problem ends the run with its reason instead
        // of yielding an unusable token.
        if (const auto problem = store.cliTokenProblem()) {
            failWith(output, "❌ " + *problem + ". Repair it, or pass --token.");
        }
        config.token = store.cliToken();
    } else {
        // The local master token never leaves this host.
        failWith(output, "❌ No token for remote server '" + config.host +
                             "'. Pass --token, set ZELK_TOKEN or use a profile with a token.");
    }

    // 7. Certificates of the local application, or of any host the user chose to trust.
    if (config.secure && (!config.isRemote || config.trustCertificate)) {
        // A secure local target gets here even with trust off, and false is then passed on. A
        // secure remote target without trust installs nothing here.
        installTlsPolicy(config.trustCertificate);
    }
    return config;
}

ResolvedConfig resolveConfig(const RemoteOptions& options, Output& output) {
    return resolveConfig(options, ResolutionContext::process(), output);
}

}  // namespace zelk
