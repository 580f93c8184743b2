#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/TerminalPipes.h"
#include "server/http/WebSocketChannel.h"
#include "server/sockets/SendQueueGate.h"

namespace brennix {

// The console socket of one serial port: the port's output history and then every chunk the
// guest writes go to the client as text messages; client text (repaired to UTF-8) and binary
// messages go to the guest. When the port closes the socket closes with 1000. Output that
// finds the client's send queue full is dropped for that client and replaced by one line, in
// front of the next output that goes out, saying how many bytes it missed. While the socket is
// open the port's output is read on the connection's own event loop, and the client's keys
// are sent to the guest from there, so an echo crosses no thread on its way. The client's next
// message is read only once the guest has taken what it typed (up to the port's input bound):
// keys typed into a guest that does not read wait in the client and the kernel's buffers.
class WebSocketConsoleHandler : public std::enable_shared_from_this<WebSocketConsoleHandler> {
public:
    WebSocketConsoleHandler(std::shared_ptr<TerminalPipes> pipes, std::string subscriberId,
                            WebSocketChannelRef channel);

    // Main thread: registers for the port's close, subscribes, sends the history, has the
    // port read on the connection's loop and starts reading.
    void attach();

private:
    static std::string droppedOutputLine(std::uint64_t bytes);
    void sendConsoleText(std::string text);
    void readNext();
    void detachFromPipes();

    const std::shared_ptr<TerminalPipes> pipes_;
    const std::string subscriberId_;
    const WebSocketChannelRef channel_;
    // Keeps the history ahead of the first chunks delivered after subscribing, and guards
    // what follows.
    std::mutex sendMutex_;
    SendQueueGate sendGate_;
    std::uint64_t droppedBytes_ = 0;
    std::atomic<bool> ended_{false};
    // The port's output read on the connection's loop until the socket ends; set before the
    // first read, dropped on the loop.
    std::unique_ptr<TerminalPipes::ReadingLease> reading_;
};

}  // namespace brennix
