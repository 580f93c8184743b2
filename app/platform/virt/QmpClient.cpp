/*
 * Speaks QMP to an emulator as newline-terminated JSON over a UNIX socket, entirely through
 * callbacks on one io_context. Connecting retries until the socket accepts, then a phase variable
 * moves through greeting and capability negotiation to ready, and ordinary commands are refused
 * outside ready. A command is stored under its id with a timer, queued as bytes and flushed when
 * the socket is writable. A single read loop takes in lines and hands them on as events or as
 * replies matched by id. Failures of the stream meet in one shutdown path, which closes the
 * socket, fails the waiting commands and then reports to a caller still waiting for the
 * connection.
 */
#include "platform/virt/QmpClient.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <cerrno>
#include <cstring>
#include <istream>

namespace brennix {

namespace {

// A message longer than this ends the connection.
constexpr std::size_t kMaximumMessageSize = 16 * 1024 * 1024;

MachineCommandReply failure(std::string text) { return {false, nullptr, std::move(text)}; }

// Prefers the readable "desc", falls back to "class", and ends with a fixed text, so a null or
// oddly shaped error still gives a message.
std::string errorDescription(const nlohmann::json& error) {
    if (error.is_object()) {
        const auto desc = error.find("desc");
        if (desc != error.end() && desc->is_string()) {
            return desc->get<std::string>();
        }
        const auto kind = error.find("class");
        if (kind != error.end() && kind->is_string()) {
            return kind->get<std::string>();
        }
    }
    return "QEMU reported an error.";
}

}  // namespace

std::shared_ptr<QmpClient> QmpClient::create(boost::asio::io_context& context) {
    return create(context, Timing{});
}

std::shared_ptr<QmpClient> QmpClient::create(boost::asio::io_context& context, Timing timing) {
    return std::shared_ptr<QmpClient>(new QmpClient(context, timing));
}

// The streambuf's size limit is what enforces the maximum message length: once it is full without
// a newline, async_read_until fails with not_found, which the read handler turns into its own
// text.
QmpClient::QmpClient(boost::asio::io_context& context, Timing timing)
    : context_(context),
      timing_(timing),
      socket_(context),
      retryTimer_(context),
      input_(kMaximumMessageSize) {}

// Closes the duplicates of messages that were never sent. A descriptor of -1 means there was none
// or it has already gone out.
QmpClient::~QmpClient() {
    for (auto& item : outgoing_) {
        if (item.descriptor >= 0) {
            ::close(item.descriptor);
        }
    }
}

void QmpClient::connect(const std::filesystem::path& path, ReadyHandler ready) {
    // A client connects once. A second call, also after a close, gets its answer posted and leaves
    // the existing connection and its ready handler alone.
    if (phase_ != Phase::idle) {
        boost::asio::post(context_, [ready = std::move(ready)] {
            if (ready) ready(std::string(kClosedText));
        });
        return;
    }
    ready_ = std::move(ready);
    path_ = path;
    phase_ = Phase::connecting;
    connectDeadline_ = std::chrono::steady_clock::now() + timing_.connectTimeLimit;
    tryConnect();
}

void QmpClient::adopt(int socket, ReadyHandler ready) {
    ready_ = std::move(ready);
    boost::system::error_code error;
    socket_.assign(boost::asio::local::stream_protocol(), socket, error);
    if (error || phase_ != Phase::idle) {
        if (!error) {
            socket_.close(error);
        } else {
            ::close(socket);
        }
        phase_ = Phase::connecting;
        boost::asio::post(context_, [self = shared_from_this()] {
            self->finishConnecting(std::string(kClosedText));
        });
        return;
    }
    beginSession();
}

void QmpClient::tryConnect() {
    boost::system::error_code ignored;
    // Each attempt starts from a closed socket, and async_connect opens a new one, so nothing of a
    // failed attempt carries over.
    socket_.close(ignored);
    boost::asio::local::stream_protocol::endpoint endpoint;
    // The endpoint constructor throws when the path does not fit a UNIX socket address. Retrying
    // cannot help, so this fails at once, posted so that the ready handler does not run inside
    // connect.
    try {
        endpoint = boost::asio::local::stream_protocol::endpoint(path_.string());
    } catch (const std::exception& error) {
        boost::asio::post(context_, [self = shared_from_this(), text = std::string(error.what())] {
            self->finishConnecting("Cannot connect to QEMU's monitor: " + text);
        });
        return;
    }
    socket_.async_connect(endpoint, [self = shared_from_this()](
                                        const boost::system::error_code& error) {
        // The client may have been closed while the attempt was under way; its ready handler has
        // then already run.
        if (self->phase_ != Phase::connecting) {
            return;
        }
        if (!error) {
            self->beginSession();
            return;
        }
        self->lastConnectError_ = error.message();
        // The deadline is looked at after a failed attempt. With the default timing, a failure
        // 9.995 s in still waits 10 ms and tries again, and a failure of that attempt ends the
        // connecting.
        if (std::chrono::steady_clock::now() >= self->connectDeadline_) {
            self->finishConnecting("Cannot connect to QEMU's monitor: " + self->lastConnectError_);
            return;
        }
        self->retryTimer_.expires_after(self->timing_.connectRetryInterval);
        self->retryTimer_.async_wait([self](const boost::system::error_code& waitError) {
            if (!waitError && self->phase_ == Phase::connecting) {
                self->tryConnect();
            }
        });
    });
}

// The emulator speaks first, so a new session only reads; the first command goes out once the
// greeting has arrived.
void QmpClient::beginSession() {
    phase_ = Phase::greeting;
    read();
}

// One read is outstanding at a time, and its handler owns a reference to the client. An open
// connection therefore keeps the client alive until it is shut down, even when nobody else holds
// it.
void QmpClient::read() {
    boost::asio::async_read_until(
        socket_, input_, '\n',
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t size) {
            if (self->phase_ == Phase::closed) {
                return;
            }
            if (error) {
                self->shutDown(error == boost::asio::error::not_found
                                   ? "QEMU's monitor sent a message that is too long."
                                   : kClosedText);
                return;
            }
            // `size` counts up to and including the newline, while the buffer may hold more. If
            // lines of 30 and 50 bytes arrive together, this takes 30 and the next read finds the
            // other 50 already buffered.
            std::string line(size, '\0');
            std::istream stream(&self->input_);
            stream.read(line.data(), static_cast<std::streamsize>(size));
            self->handleLine(line);
            // Handling the line may have run a handler that closed the client, in which case the
            // loop must not start again.
            if (self->phase_ != Phase::closed) {
                self->read();
            }
        });
}

void QmpClient::handleLine(const std::string& line) {
    // Parsing without exceptions turns bad input into a discarded value; such a line is skipped
    // and the connection goes on.
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return;
    }
    handleMessage(message);
}

void QmpClient::handleMessage(const nlohmann::json& message) {
    if (phase_ == Phase::greeting) {
        if (!message.contains("QMP")) {
            return;
        }
        phase_ = Phase::negotiating;
        // Calls send directly because execute refuses commands before the ready phase. This takes
        // id 1, so the first command of a caller gets id 2. The handler holds the client weakly,
        // since it is stored in the client's own table and would otherwise form a cycle.
        send(
            nextId_++, "qmp_capabilities", nullptr,
            [weak = weak_from_this()](const MachineCommandReply& reply) {
                const auto self = weak.lock();
                // A shutdown fails this command too, but sets the phase to closed first and
                // reports to the ready handler itself, so there is nothing left to do here.
                if (!self || self->phase_ != Phase::negotiating) {
                    return;
                }
                if (reply.success) {
                    self->phase_ = Phase::ready;
                    self->finishConnecting(std::nullopt);
                } else {
                    self->finishConnecting(reply.error);
                }
            },
            -1);
        return;
    }
    const auto event = message.find("event");
    if (event != message.end() && event->is_string()) {
        if (eventHandler_) {
            const auto data = message.find("data");
            eventHandler_(event->get<std::string>(),
                          data != message.end() ? *data : nlohmann::json(nullptr));
        }
        return;
    }
    const auto id = message.find("id");
    if (id == message.end() || !id->is_number_integer()) {
        return;
    }
    const auto entry = pending_.find(id->get<std::int64_t>());
    // A reply whose command has already timed out finds no entry and is dropped.
    if (entry == pending_.end()) {
        return;
    }
    // The entry leaves the table before its handler runs, because the handler may send another
    // command or close the client, both of which change the table.
    Pending pending = std::move(entry->second);
    pending_.erase(entry);
    pending.timer->cancel();
    MachineCommandReply reply;
    if (const auto value = message.find("return"); value != message.end()) {
        reply.success = true;
        reply.value = *value;
    } else {
        reply = failure(errorDescription(message.value("error", nlohmann::json())));
    }
    if (pending.handler) {
        pending.handler(reply);
    }
}

void QmpClient::execute(const std::string& command, const nlohmann::json& arguments,
                        ReplyHandler handler, int descriptor) {
    if (phase_ != Phase::ready) {
        postReply(std::move(handler),
                  failure(phase_ == Phase::closed ? kClosedText : kNotConnectedText));
        return;
    }
    send(nextId_++, command, arguments, std::move(handler), descriptor);
}

void QmpClient::send(std::int64_t id, const std::string& command, const nlohmann::json& arguments,
                     ReplyHandler handler, int descriptor) {
    int ours = -1;
    if (descriptor >= 0) {
        // The duplicate lets the caller close its own descriptor at once, although the bytes go
        // out later. It is numbered 3 or higher, clear of the standard streams, and is closed on
        // exec.
        ours = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
        if (ours < 0) {
            postReply(std::move(handler), failure("Cannot pass a descriptor to QEMU: " +
                                                  std::string(std::strerror(errno))));
            return;
        }
    }
    nlohmann::json message = {{"execute", command}};
    if (!arguments.is_null()) {
        message["arguments"] = arguments;
    }
    message["id"] = id;

    auto timer = std::make_shared<boost::asio::steady_timer>(context_);
    timer->expires_after(timing_.commandTimeLimit);
    // The time limit runs from queuing, not from the moment the bytes leave. Expiry fails only
    // this command: the connection stays open, and the emulator may still carry the command out.
    timer->async_wait([weak = weak_from_this(), id](const boost::system::error_code& error) {
        const auto self = weak.lock();
        if (error || !self) {
            return;
        }
        const auto entry = self->pending_.find(id);
        // Cancelling cannot recall a wait that has already completed, so the reply may have
        // removed the entry before this runs. The missing entry keeps the handler from running
        // twice.
        if (entry == self->pending_.end()) {
            return;
        }
        Pending pending = std::move(entry->second);
        self->pending_.erase(entry);
        if (pending.handler) {
            pending.handler(failure("QEMU did not answer " + pending.command + " in time."));
        }
    });
    pending_.emplace(id, Pending{command, std::move(handler), std::move(timer)});
    outgoing_.push_back(Outgoing{message.dump() + "\n", ours, 0});
    write();
}

// Waits for the socket to become writable instead of using an Asio write, as the descriptor needs
// sendmsg. The flag keeps a single wait outstanding; commands queued meanwhile are picked up by
// the same flush.
void QmpClient::write() {
    if (writing_ || outgoing_.empty() || phase_ == Phase::closed) {
        return;
    }
    writing_ = true;
    socket_.async_wait(boost::asio::socket_base::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& error) {
                           self->writing_ = false;
                           if (error || self->phase_ == Phase::closed) {
                               return;
                           }
                           self->flushWrites();
                       });
}

void QmpClient::flushWrites() {
    while (!outgoing_.empty()) {
        Outgoing& item = outgoing_.front();
        // Resumes after a partial send: if 60 of 100 bytes went out, the next call passes the 40
        // bytes from offset 60, without the descriptor.
        iovec part{item.bytes.data() + item.sent, item.bytes.size() - item.sent};
        msghdr header{};
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        // The buffer is accessed through a cmsghdr pointer, so it needs that type's alignment.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (item.descriptor >= 0) {
            std::memset(control, 0, sizeof control);
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &item.descriptor, sizeof(int));
        }
        const ssize_t sent =
            ::sendmsg(socket_.native_handle(), &header, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Nothing was sent, so the descriptor stays with the message and is attached again on
            // the next attempt.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            shutDown(kClosedText);
            return;
        }
        // The descriptor went with the first bytes of the message.
        if (item.descriptor >= 0) {
            ::close(item.descriptor);
            item.descriptor = -1;
        }
        item.sent += static_cast<std::size_t>(sent);
        if (item.sent == item.bytes.size()) {
            outgoing_.pop_front();
        }
    }
    // Waits again if the loop stopped on a full socket, and does nothing when the queue is empty.
    write();
}

// Takes the ready handler out before anything else, which makes it run once. On an error, shutDown
// calls back into this function, finds the handler gone and the phase closed, and returns; the
// outer call then reports the error.
void QmpClient::finishConnecting(const std::optional<std::string>& error) {
    auto ready = std::move(ready_);
    ready_ = nullptr;
    if (error && phase_ != Phase::closed) {
        shutDown(*error);
    }
    if (ready) {
        ready(error);
    }
}

void QmpClient::shutDown(const std::string& text) {
    if (phase_ == Phase::closed) {
        return;
    }
    // The handlers below may release the last outside reference, so this one keeps the client
    // alive to the end of the function.
    const auto self = shared_from_this();
    // Set before any handler runs: a handler that calls close returns at once, and one that calls
    // execute gets a posted failure instead of adding to the table.
    phase_ = Phase::closed;
    boost::system::error_code ignored;
    retryTimer_.cancel();
    socket_.close(ignored);
    for (auto& item : outgoing_) {
        if (item.descriptor >= 0) {
            ::close(item.descriptor);
        }
    }
    outgoing_.clear();
    // Handlers run from a local copy of the table, in order of their ids, so nothing they do can
    // disturb the iteration.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, entry] : pending) {
        entry.timer->cancel();
        if (entry.handler) {
            entry.handler(failure(text));
        }
    }
    finishConnecting(text);
}

void QmpClient::close() { shutDown(kClosedText); }

// Delivers a reply from a later turn of the context, so that a command refused on the spot does
// not call its handler inside execute.
void QmpClient::postReply(ReplyHandler handler, MachineCommandReply reply) {
    if (!handler) {
        return;
    }
    boost::asio::post(context_,
                      [handler = std::move(handler), reply = std::move(reply)] { handler(reply); });
}

}  // namespace brennix
