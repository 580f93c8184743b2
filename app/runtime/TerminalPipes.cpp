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

    void received(const std::string& chunk) {
        std::vector<OutputHandler> handlers;
        {
            std::lock_guard lock(mutex);
            if (released) return;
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
            handlers.reserve(subscribers.size());
            for (const auto& [id, handler] : subscribers) handlers.push_back(handler);
        }
        if (!common::isValidUTF8(chunk)) return;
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
    return channel_->history;
}

void TerminalPipes::unsubscribe(const std::string& id) {
    std::lock_guard lock(channel_->mutex);
    channel_->subscribers.erase(id);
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
