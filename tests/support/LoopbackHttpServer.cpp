/*
 * Runs a small HTTP server on one background thread around a Boost.Asio context. The accept loop
 * creates a session per connection, which reads a request, records it, answers it and reads the
 * next one. A session has no owner but the shared pointer in its pending handler, so it ends when
 * it starts no further operation. Test threads and the listener thread meet in State, whose mutex
 * guards the settings, the records and the counters; changes to the records and counters are
 * signalled through its condition variable.
 */
#include "support/LoopbackHttpServer.h"

#include <strings.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>

namespace brennix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::optional<std::string> LoopbackHttpServer::Request::header(std::string_view name) const {
    for (const auto& entry : headers) {
        // The lengths are compared first because strncasecmp looks only at the given number of
        // characters: without that, "Content" (7) would match "Content-Type" (12).
        if (entry.name.size() == name.size() &&
            strncasecmp(entry.name.data(), name.data(), name.size()) == 0) {
            return entry.value;
        }
    }
    return std::nullopt;
}

struct LoopbackHttpServer::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Handler handler;
    bool answering = true;
    std::vector<Request> requests;
    // Only grows, while openConnections falls again as sessions are destroyed.
    std::size_t connections = 0;
    std::size_t openConnections = 0;

    // Declared last, so that sessions still held by the context go away while the members
    // above, which they update, still exist.
    asio::io_context context;
    tcp::acceptor acceptor{context};

    void accept();
};

class LoopbackHttpServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(State& state, tcp::socket socket) : state_(state), socket_(std::move(socket)) {}

    ~Session() {
        // Takes the state's mutex, so the last reference to a session must not be dropped by code
        // that already holds it.
        std::lock_guard lock(state_.mutex);
        --state_.openConnections;
        state_.changed.notify_all();
    }

    void read() {
        // A parser serves a single message, so each request gets a new one. This invalidates
        // references into the previous message.
        parser_.emplace();
        // Beast's default limit would make the read of a large request body fail.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (!error) self->handle();
                         });
    }

private:
    void handle() {
        const auto& message = parser_->get();
        Request request;
        request.method = std::string(message.method_string());
        request.path = std::string(message.target());
        for (const auto& field : message) {
            request.headers.push_back(
                {std::string(field.name_string()), std::string(field.value())});
        }
        request.body = message.body();

        Handler handler;
        bool answering = false;
        {
            // Recording and reading the settings share one lock, so each request is treated by the
            // settings in force when it was recorded. Turning answers on later does not answer
            // earlier requests. As recording comes before the answer, a client that has its answer
            // finds its request in requests().
            std::lock_guard lock(state_.mutex);
            state_.requests.push_back(request);
            handler = state_.handler;
            answering = state_.answering;
            state_.changed.notify_all();
        }
        if (!answering) {
            // Keep reading so that a client closing the connection is noticed.
            read();
            return;
        }

        // Called on a copy and without the lock, so a handler may itself call requests() or
        // setHandler() without a deadlock.
        const Response answer = handler ? handler(request) : Response{};
        // async_write only refers to the response, so the completion handler shares ownership
        // until the write has ended.
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(answer.status), message.version());
        // set replaces a field of the same name, so of two equal names the last value is sent.
        for (const auto& header : answer.headers) response->set(header.name, header.value);
        response->body() = answer.body;
        response->keep_alive(message.keep_alive());
        // Derives Content-Length from the body, so it has to follow the assignment of the body.
        response->prepare_payload();
        http::async_write(
            socket_, *response,
            [self = shared_from_this(), response](beast::error_code error, std::size_t) {
                if (error) return;
                if (response->keep_alive()) {
                    self->read();
                } else {
                    // No further read is started here, so the session goes away with this handler,
                    // and its destructor closes the socket and lowers the open count.
                    beast::error_code ignored;
                    self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
                }
            });
    }

    State& state_;
    tcp::socket socket_;
    // Kept across reads, since it may already hold the first bytes of the next request.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

void LoopbackHttpServer::State::accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (error) return;
        {
            // Counted before the session exists, because the session's destructor takes one off
            // openConnections, which is unsigned.
            std::lock_guard lock(mutex);
            ++connections;
            ++openConnections;
            changed.notify_all();
        }
        std::make_shared<Session>(*this, std::move(socket))->read();
        // One async_accept takes one connection, so the next has to be requested each time.
        accept();
    });
}

LoopbackHttpServer::LoopbackHttpServer() : state_(std::make_unique<State>()) {
    // Port 0 lets the system choose a free port; the real number can be read only after bind.
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    state_->accept();
    thread_ = std::thread([this] { state_->context.run(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // The thread must have ended before the state goes, since its handlers use the state.
    state_->context.stop();
    thread_.join();
    // Destroying the state closes the listening socket and every connection still open.
    state_.reset();
}

std::string LoopbackHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackHttpServer::setHandler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void LoopbackHttpServer::setAnswering(bool answering) {
    std::lock_guard lock(state_->mutex);
    state_->answering = answering;
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t LoopbackHttpServer::connectionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t LoopbackHttpServer::openConnectionCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->openConnections;
}

bool LoopbackHttpServer::waitForRequests(std::size_t count,
                                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->requests.size() >= count; });
}

bool LoopbackHttpServer::waitForConnections(std::size_t count,
                                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return state_->connections >= count; });
}

bool LoopbackHttpServer::waitForOpenConnections(std::size_t count,
                                                std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Tests for equality, so a count of 0 is met at once when no client has connected yet.
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->openConnections == count; });
}

}  // namespace brennix::test
