#include "server/sockets/LiveSockets.h"

#include "server/sockets/WebSocketConsoleHandler.h"
#include "server/sockets/WebSocketInputHandler.h"
#include "server/sockets/WebSocketLogsHandler.h"

namespace brennix {

void installLiveSockets(ServerHooks& hooks, std::shared_ptr<ServerContext> context,
                        LiveSocketOptions options) {
    hooks.inputSocket = [context, options](const MachineRun& run,
                                           const WebSocketChannelRef& channel) {
        std::make_shared<WebSocketInputHandler>(run, channel, context,
                                                options.inputPingInterval)
            ->start();
    };
    hooks.screenSocket = [context, options](const ServerHooks::ScreenSocket& socket,
                                            const WebSocketChannelRef& channel) {
        auto handler = std::make_shared<WebSocketScreenHandler>(
            MachineRun{socket.machineName, socket.runToken}, socket.clientAddress, channel,
            context, options.screen);
        if (socket.quality) handler->askQuality(*socket.quality);
        handler->start();
    };
    hooks.consoleSocket = [context](const ServerHooks::ConsoleSocket& socket,
                                    const WebSocketChannelRef& channel) {
        auto machine = context->liveRun({socket.machineName, socket.runToken});
        auto pipes = machine ? machine->terminalPipes(socket.portIndex) : nullptr;
        if (!pipes) {
            channel->close(kCloseInternalError);
            return;
        }
        std::make_shared<WebSocketConsoleHandler>(std::move(pipes), socket.subscriberId, channel)
            ->attach();
    };
    hooks.logsSocketRefusal =
        [context](const std::string& machineName,
                  const std::string& token) -> std::optional<ServerHooks::SocketRefusal> {
        auto found = WebSocketLogsHandler::admission(
            context ? context->listing() : common::StoredRead(std::vector<std::string>()),
            machineName, token);
        if (auto* refusal = std::get_if<ServerHooks::SocketRefusal>(&found)) {
            return std::move(*refusal);
        }
        return std::nullopt;
    };
    hooks.logsSocket = [context](const std::string& machineName, const std::string& token,
                                 const WebSocketChannelRef& channel) {
        std::make_shared<WebSocketLogsHandler>(machineName, token, channel, context)->start();
    };
}

}  // namespace brennix
