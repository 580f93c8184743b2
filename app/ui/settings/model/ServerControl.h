#pragma once

#include <optional>
#include <string>

namespace brennix {

class SettingsKeys;

// The embedded HTTP server as the windows and the launch sequence drive it: both calls only
// queue their work, so a stop followed by a start closes the old listener before the new one
// binds.
class ServerControl {
public:
    virtual ~ServerControl() = default;
    virtual void stop() = 0;
    virtual void start(int port) = 0;
    // Why the last start could not load the HTTPS identity it was asked to use; none when it
    // loaded or HTTPS was off.
    virtual std::optional<std::string> certificateError() const { return std::nullopt; }
};

// Whether the server serves HTTPS: "httpsEnabled" is on and its last start loaded the identity.
// A server that could not load it serves plain HTTP (on the loopback address only). Every
// address a window shows or opens takes its scheme from here.
bool servesHttps(const ServerControl* server, bool httpsEnabled);
bool servesHttps(const ServerControl* server, const SettingsKeys& settings);

// The one restart step of every server setting: stop, then, while "cliServer" is on, start on
// the stored "httpPort". Nothing without a server.
void restartServer(ServerControl* server, const SettingsKeys& settings);

}  // namespace brennix
