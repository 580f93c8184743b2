#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brennix::test {

// An HTTP/1.1 listener on 127.0.0.1 at a free port, running on its own thread. It records
// every request it receives and answers with its handler (200 with an empty body unless told
// otherwise), or never answers at all. Connections are kept alive when the client asks.
class LoopbackHttpServer {
public:
    struct Header {
        std::string name;
        std::string value;
        bool operator==(const Header&) const = default;
    };

    struct Request {
        std::string method;
        std::string path;  // the request target as sent, query included
        std::vector<Header> headers;
        std::string body;

        // The value of the first header of that name (compared without regard to case).
        std::optional<std::string> header(std::string_view name) const;
    };

    struct Response {
        unsigned status = 200;
        std::vector<Header> headers;
        std::string body;
    };

    using Handler = std::function<Response(const Request&)>;

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    unsigned short port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "/") const;

    // How later requests are answered; called on the listener's thread.
    void setHandler(Handler handler);
    // With false, requests are recorded and the connection stays open without an answer.
    void setAnswering(bool answering);

    std::vector<Request> requests() const;
    // Connections accepted so far, and those the client has not closed yet.
    std::size_t connectionCount() const;
    std::size_t openConnectionCount() const;

    // Wait until at least `count` requests arrived (or connections were accepted); false when
    // the time ran out first.
    [[nodiscard]] bool waitForRequests(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    [[nodiscard]] bool waitForConnections(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Wait until exactly `count` connections are open.
    [[nodiscard]] bool waitForOpenConnections(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct State;
    class Session;

    std::unique_ptr<State> state_;
    unsigned short port_ = 0;
    std::thread thread_;
};

}  // namespace brennix::test
