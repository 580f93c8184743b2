#include "runtime/TerminalPipes.h"

#include <unistd.h>

#include <array>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/UTF8.h"
#include "runtime/RuntimeIO.h"

namespace brennix {

using Socket = boost::asio::local::stream_protocol::socket;

namespace {

// The number of bytes at the end of `text` that start a multi-byte UTF-8 character without
// finishing it (0 to 3); 0 when the end is complete or not UTF-8 at all.
std::size_t incompleteUTF8Tail(const std::string& text) {
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t length = 0;
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
        }
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

// The socket and the state the reads and writes share. Its asynchronous operations hold it,
// so it outlives the TerminalPipes until the I/O thread has let go of the socket.
struct TerminalPipes::Channel : std::enable_shared_from_this<Channel> {
    explicit Channel(boost::asio::io_context& context) : socket(context) {}

    // Touched on the I/O thread only.
    Socket socket;
    std::array<char, 4096> readBuffer{};
    std::deque<std::string> pendingWrites;

    mutable std::mutex mutex;
    std::map<std::string, OutputHandler> subscribers;
    std::vector<Callback> shutdownCallbacks;
    std::string history;
    // The start of a character whose last bytes have not arrived yet; they are put in front
    // of the next chunk before it is decoded.
    std::string heldBack;
    Callback dismissAction;
    bool released = false;

    void readNext() {
        socket.async_read_some(
            boost::asio::buffer(readBuffer),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                // End of file or a closed socket ends the reading.
                if (error) return;
                self->received(std::string(self->readBuffer.data(), count));
                self->readNext();
            });
    }

    void received(const std::string& raw) {
        std::vector<OutputHandler> handlers;
        std::string chunk;
        {
            std::lock_guard lock(mutex);
            if (released) return;
            chunk = heldBack + raw;
            const std::size_t tail = incompleteUTF8Tail(chunk);
            heldBack = chunk.substr(chunk.size() - tail);
            chunk.resize(chunk.size() - tail);
            history += raw;
            if (history.size() > kHistoryLimit) {
                std::size_t cut = history.size() - kHistoryLimit;
                // Never keep the tail of a character whose lead byte was cut off.
                while (cut < history.size() &&
                       (static_cast<unsigned char>(history[cut]) & 0xC0) == 0x80) {
                    ++cut;
                }
                history.erase(0, cut);
            }
            handlers.reserve(subscribers.size());
            for (const auto& [id, handler] : subscribers) handlers.push_back(handler);
        }
        if (chunk.empty() || !common::isValidUTF8(chunk)) return;
        for (const auto& handler : handlers) handler(chunk);
    }

    void writeNext() {
        boost::asio::async_write(
            socket, boost::asio::buffer(pendingWrites.front()),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                if (error) {
                    // The guest's end is gone; what is left cannot be delivered.
                    self->pendingWrites.clear();
                    return;
                }
                self->pendingWrites.pop_front();
                if (!self->pendingWrites.empty()) self->writeNext();
            });
    }
};

TerminalPipes::TerminalPipes(SerialPort serialPort, int hostEnd)
    : serialPort_(std::move(serialPort)), channel_(std::make_shared<Channel>(runtimeIOContext())) {
    boost::system::error_code error;
    channel_->socket.assign(boost::asio::local::stream_protocol(), hostEnd, error);
    if (error) {
        ::close(hostEnd);
        return;
    }
    boost::asio::post(channel_->socket.get_executor(),
                      [channel = channel_] { channel->readNext(); });
}

TerminalPipes::~TerminalPipes() {
    {
        std::lock_guard lock(channel_->mutex);
        channel_->released = true;
        channel_->subscribers.clear();
    }
    // Closing on the I/O thread cancels the pending read and writes there.
    boost::asio::post(channel_->socket.get_executor(), [channel = channel_] {
        boost::system::error_code ignored;
        channel->socket.close(ignored);
    });
}

std::string TerminalPipes::subscribe(const std::string& id, OutputHandler handler) {
    std::lock_guard lock(channel_->mutex);
    channel_->subscribers[id] = std::move(handler);
    // The held-back start of a character reaches the new subscriber, completed, with the next
    // chunk.
    const auto& history = channel_->history;
    const auto& held = channel_->heldBack;
    if (!held.empty() && history.ends_with(held)) {
        return history.substr(0, history.size() - held.size());
    }
    return history;
}

void TerminalPipes::unsubscribe(const std::string& id) {
    std::lock_guard lock(channel_->mutex);
    channel_->subscribers.erase(id);
}

std::size_t TerminalPipes::subscriberCount() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->subscribers.size();
}

void TerminalPipes::addShutdownCallback(Callback callback) {
    std::lock_guard lock(channel_->mutex);
    channel_->shutdownCallbacks.push_back(std::move(callback));
}

void TerminalPipes::close() {
    std::vector<Callback> callbacks;
    {
        std::lock_guard lock(channel_->mutex);
        channel_->subscribers.clear();
        channel_->history.clear();
        callbacks.swap(channel_->shutdownCallbacks);
    }
    for (const auto& callback : callbacks) {
        if (callback) callback();
    }
}

void TerminalPipes::write(std::string bytes) {
    if (bytes.empty()) return;
    boost::asio::post(channel_->socket.get_executor(),
                      [channel = channel_, bytes = std::move(bytes)]() mutable {
                          if (!channel->socket.is_open()) return;
                          channel->pendingWrites.push_back(std::move(bytes));
                          if (channel->pendingWrites.size() == 1) channel->writeNext();
                      });
}

std::string TerminalPipes::outputHistory() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->history;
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
