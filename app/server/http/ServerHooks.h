#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/VirtualMachineConfig.h"
#include "server/http/HTTPMessage.h"
#include "server/http/MachineRun.h"
#include "server/http/ServerConnection.h"
#include "server/http/WebSocketChannel.h"
#include "stores/HostNetwork.h"

namespace brennix {

class RequestHandler;

// The operations that later parts of the server plug in, set once at wiring time before the
// server starts. An empty slot answers 404 {"result":"error","message":"Unknown endpoint"} (an
// empty socket slot refuses the upgrade, so the request goes on as plain HTTP).
//
// Threads: the endpoint slots marked "main" run on the main thread, the others on the
// connection's event loop. Every slot answers through the writers of RequestHandler.
struct ServerHooks {
    // --- Dashboard configuration endpoints (main).
    std::function<void(const std::string& name, const std::string& token, std::int64_t port,
                       const ConnectionRef& connection, const HTTPRequestHead& head)>
        handleConsoleConfig;
    std::function<void(const std::string& name, const std::string& token,
                       const ConnectionRef& connection, const HTTPRequestHead& head)>
        handleSSHConfig;
    std::function<void(const std::string& name, const std::string& token,
                       const ConnectionRef& connection, const HTTPRequestHead& head)>
        handleScreenConfig;

    // --- Screen, input, screenshot and serial-log endpoints (main).
    // "/vm/screen/register" and "/vm/screen/unregister"; the head's target tells which.
    std::function<void(const std::string& name, const std::string& token,
                       const ConnectionRef& connection, const HTTPRequestHead& head)>
        handleScreenRegistration;
    // Answers {"result":"ok"} once the events reached the machine, else the refusal.
    std::function<void(const std::string& name, const std::string& token,
                       const std::vector<nlohmann::json>& events,
                       const ConnectionRef& connection, const HTTPRequestHead& head)>
        handleInputEvents;
    // The "token" query item if any, whether "X-Auth-Token" carried the master token, and the
    // request target.
    std::function<void(const std::string& name, const std::optional<std::string>& token,
                       bool headerHasMasterToken, const std::string& uri,
                       const ConnectionRef& connection, const HTTPRequestHead& head)>
        handleScreenshot;
    std::function<void(const std::string& name, std::int64_t index, const ConnectionRef& connection,
                       const HTTPRequestHead& head)>
        handleSerialDownload;

    // --- Session routes (event loop; each queues its own work on the main thread).
    std::function<void(const std::shared_ptr<RequestHandler>& handler,
                       const ConnectionRef& connection, const HTTPRequestHead& head,
                       const std::string& body)>
        startSessionLoginTask;
    std::function<void(const std::shared_ptr<RequestHandler>& handler,
                       const ConnectionRef& connection, const HTTPRequestHead& head)>
        startSessionStatusTask;
    std::function<void(const std::shared_ptr<RequestHandler>& handler,
                       const ConnectionRef& connection, const HTTPRequestHead& head)>
        startSessionLogoutTask;

    // --- Authentication and scope (event loop). Either writes its refusal itself and answers
    // none, or admits the request: answers the credential text that authenticated it and, for
    // a scoped token, sets the handler's activeScopedToken.
    struct AuthenticationRequest {
        const HTTPRequestHead& head;
        const std::string& effectiveURI;
        const std::string& clientAddress;
        const std::string& masterToken;
        const ConnectionRef& connection;
        // The request's body has not been read: decided on the head alone, the route and scope
        // as far as the head tells them (a name the body may still give is checked once it
        // is in), and the token's use is not recorded yet.
        bool bodyPending = false;
    };
    std::function<std::optional<std::string>(RequestHandler& handler,
                                             const AuthenticationRequest& request)>
        authenticate;

    // --- Answers on the event loop (event loop), asked for every admitted request before it
    // goes to the dispatcher: writes the answer and answers true when the route can answer
    // there from what the main thread published for it (the handler's activeScopedToken is
    // set); false sends the request on to dispatchRoute.
    std::function<bool(const RequestHandler& handler, const std::string& effectiveURI,
                       const ConnectionRef& connection, const HTTPRequestHead& head)>
        answerOnLoop;

    // --- Image uploads. The folder an admitted upload's body is written to, created when
    // missing, or none (the body is then read and dropped) (main).
    std::function<std::optional<std::filesystem::path>()> uploadStagingFolder;
    // The body of an upload as intake left it: a flushed hidden file in the staging folder
    // (which the route takes over), the bytes received and the first write failure.
    struct UploadBody {
        std::optional<std::filesystem::path> stagingPath;
        std::uint64_t byteCount = 0;
        std::optional<std::string> writeError;
    };

    // --- The route dispatcher (main), for every admitted request.
    struct RouteRequest {
        std::string effectiveURI;
        std::shared_ptr<RequestHandler> handler;
        // The credential that authenticated the request; the token routes may replace it.
        std::shared_ptr<std::string> credential;
        std::string masterToken;
        ConnectionRef connection;
        HTTPRequestHead head;
        std::string body;
        // For "/vm/images/upload": the staged body (`body` is then empty).
        std::optional<UploadBody> upload;
    };
    // Called with the request to keep: the dispatcher may take its parts over.
    std::function<void(RouteRequest request)> dispatchRoute;

    // --- WebSocket socket handlers. Console and SSH are called on the main thread, the
    // others on the connection's event loop; each owns the channel from then on.
    struct ConsoleSocket {
        std::string machineName;
        std::size_t portIndex = 0;  // the serial port, and its terminal pipe
        std::string subscriberId;   // "ws-" + upper-case UUID text
        // The run the socket was accepted for.
        std::string runToken = {};
    };
    struct SSHSocket {
        std::string machineName;
        std::string guestAddress;  // "127.0.0.1" when a forward reaches SSH, else empty
        int port = 22;
        VirtualMachineConfig config;  // as loaded when the channel opened
        // The machine's active TCP forwards, the only way to its guest.
        std::vector<HostForward> forwards;
        // Why no forward reaches the guest's SSH server (empty when one does).
        std::string forwardProblem = {};
    };
    struct ScreenSocket {
        std::string machineName;
        std::string clientAddress;
        // The "quality" the upgrade's query asked for (its text, as the "quality" message
        // gives it), if any.
        std::optional<std::string> quality;
        // The run the socket was accepted for.
        std::string runToken = {};
    };
    std::function<void(const ConsoleSocket& socket, const WebSocketChannelRef& channel)>
        consoleSocket;
    std::function<void(const MachineRun& run, const WebSocketChannelRef& channel)> inputSocket;
    std::function<void(const ScreenSocket& socket, const WebSocketChannelRef& channel)>
        screenSocket;
    // An empty machine name stands for every machine.
    std::function<void(const std::string& machineName, const std::string& token,
                       const WebSocketChannelRef& channel)>
        logsSocket;
    // Why a log socket of `token` (a live credential) on `machineName` may not open: the HTTP
    // status and message it is answered instead of the upgrade, or none (main).
    struct SocketRefusal {
        unsigned status = 0;
        std::string message;
    };
    std::function<std::optional<SocketRefusal>(const std::string& machineName,
                                               const std::string& token)>
        logsSocketRefusal;
    std::function<void(const SSHSocket& socket, const WebSocketChannelRef& channel)> sshSocket;
};

}  // namespace brennix
