#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "model/SerialPort.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace brennix {

// The host side of one serial port of a running machine: the host's end of a connected
// stream socket pair whose other end the emulator gives the guest's console port. The one
// socket carries both directions.
//
// The guest's output is read from creation until the pipes are destroyed, so the guest never
// stalls on a full socket: on the runtime's shared I/O thread, or on the event loop that asked
// for it last (readOn), so that a client served there gets each chunk without a hand-off
// between threads. One reader at a time reads and delivers, so chunks arrive in the order the
// guest wrote them whichever thread reads. The output is handed to every subscriber as text:
// a sequence that is not well-formed UTF-8 becomes U+FFFD and the rest of its chunk stays, and
// a chunk that ends inside a character keeps those last bytes back and delivers them, completed,
// with the next. The last 65,536 bytes of that text are kept as history. Handlers run on the
// reading thread outside the subscribers' lock, so a handler may unsubscribe itself (or anyone);
// they must not block. A write to the guest goes out at once on the caller's thread when the socket
// takes it whole and nothing is queued before it; the rest is queued on the I/O thread, in
// order. A write never blocks the caller; a writer that takes its input from a client waits
// (whenInputTaken) until the guest has taken what is queued before it writes more, so that a
// guest that does not read holds the client back instead of growing the queue.
//
// All operations are safe from any thread.
class TerminalPipes {
public:
    using OutputHandler = std::function<void(const std::string& text)>;
    using Callback = std::function<void()>;

    static constexpr std::size_t kHistoryLimit = 65536;
    // Input queued for the guest beyond what the socket holds, up to which whenInputTaken
    // answers at once.
    static constexpr std::size_t kInputQueueLimit = 65536;

    // Takes ownership of `hostEnd`, the host's end of a connected AF_UNIX stream socket pair,
    // and starts reading it.
    TerminalPipes(SerialPort serialPort, int hostEnd);
    ~TerminalPipes();
    TerminalPipes(const TerminalPipes&) = delete;
    TerminalPipes& operator=(const TerminalPipes&) = delete;

    // The configuration of the port these pipes serve.
    const SerialPort& serialPort() const { return serialPort_; }

    // Registers `handler` under `id` (replacing an earlier one) and answers the history at
    // that moment (well-formed text). In one step: no chunk is
    // both in the answered history and delivered to the handler, and every later chunk is offered
    // to it.
    std::string subscribe(const std::string& id, OutputHandler handler);
    // Removes the handler under `id`; an unknown id is ignored. Reading goes on.
    void unsubscribe(const std::string& id);
    // How many handlers are subscribed.
    std::size_t subscriberCount() const;
    // Reading runs from creation; kept for callers that ask for it explicitly.
    void startReadingIfNeeded() {}

    // Told whether the machine only paused (the pipes and their history stay) or its run ended.
    using ShutdownCallback = std::function<void(bool paused)>;
    // Run once by the next close or pause, in registration order.
    void addShutdownCallback(ShutdownCallback callback);
    // Empties the subscribers, the history and the shutdown callbacks, then runs the callbacks
    // that were registered, in order, on the calling thread. Reading goes on: later output
    // lands in the emptied history.
    void close();
    // The machine paused: runs the shutdown callbacks registered so far, in order, on the
    // calling thread, and keeps the subscribers and the history.
    void pause();
    // Whether a handler is subscribed under `id`.
    bool isSubscribed(const std::string& id) const;

    // Sends `bytes` to the guest, after what earlier writes queued; returns at once.
    void write(std::string bytes);
    // Calls `callback` once the input queued for the guest is at most kInputQueueLimit bytes:
    // at once on the calling thread when it already is, else on the I/O thread as the guest
    // takes it, or when the socket closes or fails (nothing is queued then).
    void whenInputTaken(Callback callback);
    // The input queued for the guest that the socket has not taken yet, in bytes.
    std::size_t queuedInputBytes() const;

    // While the answered lease lives, the guest's output is read on `loop` (whose thread runs
    // the handlers then). The loop that asked last reads; when its lease goes, the one that
    // asked before it reads again, and when none is left the shared I/O thread does. A lease
    // may go on any thread; `loop` must live until it has gone. None when the socket is gone.
    class ReadingLease {
    public:
        virtual ~ReadingLease() = default;
    };
    std::unique_ptr<ReadingLease> readOn(boost::asio::io_context& loop);

    // A copy of the history.
    std::string outputHistory() const;

    // For tests: `probe` runs inside every delivery, with the subscribers' lock held, after the
    // chunk joined the history and before the subscribers are taken; none: nothing runs.
    void setDeliveryProbe(Callback probe);

    // The action that closes the console window showing this port; none until one is set.
    void setDismiss(Callback action);
    // Runs the stored action, if any, on the calling thread.
    void dismiss();

private:
    struct Channel;
    struct LoopReader;
    class Lease;

    SerialPort serialPort_;
    std::shared_ptr<Channel> channel_;
};

}  // namespace brennix
