#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/TerminalPipes.h"
#include "server/http/WebSocketChannel.h"

namespace brennix {

// The console socket of one serial port: the port's output history and then every chunk the
// guest writes go to the client as text messages; client text (repaired to UTF-8) and binary
// messages go to the guest. When the port closes the socket closes with 1000.
class WebSocketConsoleHandler : public std::enable_shared_from_this<WebSocketConsoleHandler> {
public:
    WebSocketConsoleHandler(std::shared_ptr<TerminalPipes> pipes, std::string subscriberId,
                            WebSocketChannelRef channel);

    // Main thread: registers for the port's close, subscribes, sends the history and starts
    // reading.
    void attach();

private:
    void sendConsoleText(std::string text);
    void readNext();
    void detachFromPipes();

    const std::shared_ptr<TerminalPipes> pipes_;
    const std::string subscriberId_;
    const WebSocketChannelRef channel_;
    // Keeps the history ahead of the first chunks delivered after subscribing.
    std::mutex sendMutex_;
    std::atomic<bool> ended_{false};
};

}  // namespace brennix
