#include "runtime/TerminalPipes.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/UTF8.h"
#include "runtime/RuntimeIO.h"

namespace brennix {

using Socket = boost::asio::local::stream_protocol::socket;

// The socket and the state the reads and writes share. Its asynchronous operations hold it,
// so it outlives the TerminalPipes until the I/O thread has let go of the socket.
struct TerminalPipes::Channel : std::enable_shared_from_this<Channel> {
    // Reads per turn of one reader, so that a guest that writes without pause does not keep
    // a loop from its other work.
    static constexpr int kReadsPerTurn = 16;

    explicit Channel(boost::asio::io_context& context) : socket(context) {}

    // The socket's waits, its asynchronous writes and its close run on the I/O thread.
    Socket socket;
    // The socket's descriptor while it is open; set once before any reader or writer starts.
    int descriptor = -1;
    // Whether the I/O thread waits for output now; touched on the I/O thread only.
    bool ioThreadWaiting = false;

    // Held by the one reader that reads and delivers: what one reader took from the socket
    // reaches the subscribers before the next read, whichever thread that read runs on.
    std::mutex readMutex;
    std::array<char, 4096> readBuffer{};
    // The guest's end closed or the socket failed: nobody reads any more.
    bool readingEnded = false;

    // Writes that did not go out at once, in order; while there are any, the I/O thread
    // writes the front and every later write queues behind it.
    mutable std::mutex writeMutex;
    std::deque<std::string> pendingWrites;
    // The bytes of pendingWrites.
    std::size_t pendingBytes = 0;
    // Writers waiting for the queue to shrink to kInputQueueLimit.
    std::vector<Callback> inputWaiters;
    bool socketClosed = false;

    mutable std::mutex mutex;
    std::map<std::string, OutputHandler> subscribers;
    std::vector<ShutdownCallback> shutdownCallbacks;
    // What the subscribers were handed, in order: always well-formed text.
    std::string history;
    // The guest's bytes as text: ill-formed parts replaced, the start of a character whose
    // last bytes have not arrived yet held back for the next chunk.
    common::UTF8StreamRepair decoder;
    Callback dismissAction;
    Callback deliveryProbe;
    bool released = false;
    // The loops that asked to read, in order; the last one reads, the I/O thread when none.
    std::vector<std::shared_ptr<LoopReader>> loopReaders;

    const LoopReader* currentReader() const {
        return loopReaders.empty() ? nullptr : loopReaders.back().get();
    }

    // I/O thread: waits for output while no loop reads.
    void waitOnIOThread() {
        if (ioThreadWaiting || socketClosed) return;
        ioThreadWaiting = true;
        socket.async_wait(Socket::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& error) {
                              self->ioThreadWaiting = false;
                              if (error) return;
                              if (self->readAs(nullptr, self->descriptor)) self->waitOnIOThread();
                          });
    }

    // Reads what the guest wrote through `fd` and delivers it, when `reader` (none: the I/O
    // thread) is the one that reads now. Answers whether it should wait for more.
    bool readAs(const LoopReader* reader, int fd) {
        std::lock_guard reading(readMutex);
        if (readingEnded) return false;
        {
            std::lock_guard lock(mutex);
            if (released || currentReader() != reader) return false;
        }
        for (int turn = 0; turn < kReadsPerTurn;) {
            const ssize_t count = ::recv(fd, readBuffer.data(), readBuffer.size(), MSG_DONTWAIT);
            if (count > 0) {
                received(std::string(readBuffer.data(), static_cast<std::size_t>(count)));
                // A short read took everything there was.
                if (static_cast<std::size_t>(count) < readBuffer.size()) return true;
                ++turn;
                continue;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            // End of file or a failed socket ends the reading.
            readingEnded = true;
            return false;
        }
        return true;
    }

    void received(const std::string& raw) {
        std::vector<OutputHandler> handlers;
        std::string chunk;
        {
            std::lock_guard lock(mutex);
            if (released) return;
            chunk = decoder.next(raw);
            history += chunk;
            if (history.size() > kHistoryLimit) {
                std::size_t cut = history.size() - kHistoryLimit;
                // Never keep the tail of a character whose lead byte was cut off.
                while (cut < history.size() &&
                       (static_cast<unsigned char>(history[cut]) & 0xC0) == 0x80) {
                    ++cut;
                }
                history.erase(0, cut);
            }
            if (deliveryProbe) deliveryProbe();
            handlers.reserve(subscribers.size());
            for (const auto& [id, handler] : subscribers) handlers.push_back(handler);
        }
        if (chunk.empty()) return;
        for (const auto& handler : handlers) handler(chunk);
    }

    // Any thread.
    void write(std::string bytes) {
        std::lock_guard lock(writeMutex);
        if (socketClosed || descriptor < 0) return;
        if (pendingWrites.empty()) {
            std::size_t sent = 0;
            while (sent < bytes.size()) {
                const ssize_t count = ::send(descriptor, bytes.data() + sent, bytes.size() - sent,
                                             MSG_DONTWAIT | MSG_NOSIGNAL);
                if (count > 0) {
                    sent += static_cast<std::size_t>(count);
                } else if (count < 0 && errno == EINTR) {
                    continue;
                } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    break;
                } else {
                    // The guest's end is gone; nothing can be delivered.
                    return;
                }
            }
            if (sent == bytes.size()) return;
            bytes.erase(0, sent);
        }
        pendingBytes += bytes.size();
        pendingWrites.push_back(std::move(bytes));
        if (pendingWrites.size() == 1) {
            boost::asio::post(socket.get_executor(), [self = shared_from_this()] {
                std::lock_guard lock(self->writeMutex);
                self->writeFront();
            });
        }
    }

    // I/O thread, under writeMutex: writes the front of the queue. The string stays in place
    // while it is written: later writes only add behind it.
    void writeFront() {
        if (socketClosed || pendingWrites.empty()) return;
        boost::asio::async_write(
            socket, boost::asio::buffer(pendingWrites.front()),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                std::vector<Callback> due;
                {
                    std::lock_guard lock(self->writeMutex);
                    if (error) {
                        // The guest's end is gone; what is left cannot be delivered.
                        self->pendingWrites.clear();
                        self->pendingBytes = 0;
                    } else {
                        self->pendingBytes -= self->pendingWrites.front().size();
                        self->pendingWrites.pop_front();
                        self->writeFront();
                    }
                    due = self->takeInputWaiters();
                }
                for (const auto& callback : due) callback();
            });
    }

    // Under writeMutex: the waiters whose turn has come.
    std::vector<Callback> takeInputWaiters() {
        std::vector<Callback> due;
        if (socketClosed || pendingBytes <= kInputQueueLimit) due.swap(inputWaiters);
        return due;
    }

    // Any thread.
    void whenInputTaken(Callback callback) {
        {
            std::lock_guard lock(writeMutex);
            if (!socketClosed && pendingBytes > kInputQueueLimit) {
                inputWaiters.push_back(std::move(callback));
                return;
            }
        }
        callback();
    }

    // I/O thread: closes the socket, which ends its waits and writes.
    void closeSocket() {
        std::vector<Callback> due;
        {
            std::lock_guard reading(readMutex);
            std::lock_guard writing(writeMutex);
            socketClosed = true;
            readingEnded = true;
            boost::system::error_code ignored;
            socket.close(ignored);
            // The write under way ends with an error that empties the queue; nobody waits
            // for it.
            due = takeInputWaiters();
        }
        for (const auto& callback : due) callback();
    }
};

// The reading on one event loop: a copy of the socket's descriptor that the loop waits on.
struct TerminalPipes::LoopReader : std::enable_shared_from_this<LoopReader> {
    LoopReader(boost::asio::io_context& loop, int copy, std::weak_ptr<Channel> channel)
        : descriptor(loop, copy), channel(std::move(channel)) {}

    // Touched on the loop only.
    boost::asio::posix::stream_descriptor descriptor;
    const std::weak_ptr<Channel> channel;
    bool waiting = false;
    bool stopped = false;

    // Loop: waits for output while this loop is the one that reads.
    void wait() {
        if (waiting || stopped) return;
        waiting = true;
        descriptor.async_wait(
            boost::asio::posix::stream_descriptor::wait_read,
            [self = shared_from_this()](const boost::system::error_code& error) {
                self->waiting = false;
                if (error || self->stopped) return;
                const auto channel = self->channel.lock();
                if (channel && channel->readAs(self.get(), self->descriptor.native_handle())) {
                    self->wait();
                }
            });
    }

    // Loop: ends the waiting and closes the copy.
    void stop() {
        stopped = true;
        boost::system::error_code ignored;
        descriptor.close(ignored);
    }
};

// Hands the reading back when it goes.
class TerminalPipes::Lease : public TerminalPipes::ReadingLease {
public:
    Lease(std::weak_ptr<Channel> channel, std::shared_ptr<LoopReader> reader)
        : channel_(std::move(channel)), reader_(std::move(reader)) {}

    ~Lease() override {
        boost::asio::post(reader_->descriptor.get_executor(),
                          [reader = reader_] { reader->stop(); });
        const auto channel = channel_.lock();
        if (!channel) return;
        std::shared_ptr<LoopReader> next;
        bool ioThreadReads = false;
        {
            std::lock_guard lock(channel->mutex);
            auto& readers = channel->loopReaders;
            const auto found = std::find(readers.begin(), readers.end(), reader_);
            if (found == readers.end()) return;
            const bool wasReading = found + 1 == readers.end();
            readers.erase(found);
            if (!wasReading) return;
            if (readers.empty()) {
                ioThreadReads = true;
            } else {
                next = readers.back();
            }
        }
        if (next) {
            boost::asio::post(next->descriptor.get_executor(), [next] { next->wait(); });
        } else if (ioThreadReads) {
            boost::asio::post(channel->socket.get_executor(),
                              [channel] { channel->waitOnIOThread(); });
        }
    }

private:
    const std::weak_ptr<Channel> channel_;
    const std::shared_ptr<LoopReader> reader_;
};

TerminalPipes::TerminalPipes(SerialPort serialPort, int hostEnd)
    : serialPort_(std::move(serialPort)), channel_(std::make_shared<Channel>(runtimeIOContext())) {
    boost::system::error_code error;
    channel_->socket.assign(boost::asio::local::stream_protocol(), hostEnd, error);
    if (error) {
        ::close(hostEnd);
        return;
    }
    channel_->descriptor = hostEnd;
    boost::asio::post(channel_->socket.get_executor(),
                      [channel = channel_] { channel->waitOnIOThread(); });
}

TerminalPipes::~TerminalPipes() {
    std::vector<std::shared_ptr<LoopReader>> readers;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->released = true;
        channel_->subscribers.clear();
        readers.swap(channel_->loopReaders);
    }
    // The loops' copies close on their loops, which live while their leases do.
    for (const auto& reader : readers) {
        boost::asio::post(reader->descriptor.get_executor(), [reader] { reader->stop(); });
    }
    // Closing on the I/O thread cancels the pending wait and writes there.
    boost::asio::post(channel_->socket.get_executor(),
                      [channel = channel_] { channel->closeSocket(); });
}

std::string TerminalPipes::subscribe(const std::string& id, OutputHandler handler) {
    std::lock_guard lock(channel_->mutex);
    channel_->subscribers[id] = std::move(handler);
    // A held-back start of a character reaches the new subscriber, completed, with the next
    // chunk.
    return channel_->history;
}

void TerminalPipes::unsubscribe(const std::string& id) {
    std::lock_guard lock(channel_->mutex);
    channel_->subscribers.erase(id);
}

std::size_t TerminalPipes::subscriberCount() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->subscribers.size();
}

void TerminalPipes::addShutdownCallback(ShutdownCallback callback) {
    std::lock_guard lock(channel_->mutex);
    channel_->shutdownCallbacks.push_back(std::move(callback));
}

void TerminalPipes::close() {
    std::vector<ShutdownCallback> callbacks;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->subscribers.clear();
        channel_->history.clear();
        callbacks.swap(channel_->shutdownCallbacks);
    }
    for (const auto& callback : callbacks) {
        if (callback) callback(false);
    }
}

void TerminalPipes::pause() {
    std::vector<ShutdownCallback> callbacks;
    {
        std::lock_guard lock(channel_->mutex);
        callbacks.swap(channel_->shutdownCallbacks);
    }
    for (const auto& callback : callbacks) {
        if (callback) callback(true);
    }
}

bool TerminalPipes::isSubscribed(const std::string& id) const {
    std::lock_guard lock(channel_->mutex);
    return channel_->subscribers.contains(id);
}

void TerminalPipes::write(std::string bytes) {
    if (bytes.empty()) return;
    channel_->write(std::move(bytes));
}

void TerminalPipes::whenInputTaken(Callback callback) {
    channel_->whenInputTaken(std::move(callback));
}

std::size_t TerminalPipes::queuedInputBytes() const {
    std::lock_guard lock(channel_->writeMutex);
    return channel_->pendingBytes;
}

std::unique_ptr<TerminalPipes::ReadingLease> TerminalPipes::readOn(boost::asio::io_context& loop) {
    if (channel_->descriptor < 0) return nullptr;
    const int copy = ::fcntl(channel_->descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    auto reader = std::make_shared<LoopReader>(loop, copy, channel_);
    {
        std::lock_guard lock(channel_->mutex);
        channel_->loopReaders.push_back(reader);
    }
    boost::asio::post(loop, [reader] { reader->wait(); });
    return std::make_unique<Lease>(channel_, std::move(reader));
}

std::string TerminalPipes::outputHistory() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->history;
}

void TerminalPipes::setDeliveryProbe(Callback probe) {
    std::lock_guard lock(channel_->mutex);
    channel_->deliveryProbe = std::move(probe);
}

void TerminalPipes::setDismiss(Callback action) {
    std::lock_guard lock(channel_->mutex);
    channel_->dismissAction = std::move(action);
}

void TerminalPipes::dismiss() {
    Callback action;
    {
        std::lock_guard lock(channel_->mutex);
        action = channel_->dismissAction;
    }
    if (action) action();
}

}  // namespace brennix
