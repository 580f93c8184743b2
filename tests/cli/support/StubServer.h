#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelk::testing {

// A fresh P-256 key and a certificate for "localhost" and 127.0.0.1 signed with it, valid for a
// day, as PEM texts.
struct CertificatePair {
    std::string certificate;
    std::string privateKey;
};
CertificatePair makeSelfSignedCertificate();

// An HTTP/1.1 server on 127.0.0.1 at a free port that plays scripted answers per path, plays
// scripted WebSocket conversations and records every request; a request that does not parse is
// answered 400 and not recorded. Plain or TLS (a self-signed certificate for "127.0.0.1" and
// "localhost" made when the server starts). Runs on its own threads until destroyed.
class StubServer {
public:
    struct Answer {
        unsigned status = 200;
        std::string contentType = "application/json";
        std::string body;
        std::chrono::milliseconds delay{0};
        bool silent = false;  // keep the connection open and never answer
    };

    // One step of a WebSocket conversation, played in order after the upgrade.
    struct SocketStep {
        enum class Kind { text, binary, pause, close, awaitClose };
        Kind kind = Kind::text;
        std::string data{};
        std::chrono::milliseconds delay{0};
        std::uint16_t closeCode = 1000;

        static SocketStep text(std::string data) { return {Kind::text, std::move(data)}; }
        static SocketStep binary(std::string data) { return {Kind::binary, std::move(data)}; }
        static SocketStep pause(std::chrono::milliseconds delay) {
            return {Kind::pause, {}, delay};
        }
        static SocketStep close(std::uint16_t code = 1000) {
            return {Kind::close, {}, std::chrono::milliseconds(0), code};
        }
        // Reads (and drops) the client's frames until it closes; its close code is recorded.
        static SocketStep awaitClose() { return {Kind::awaitClose}; }
    };

    struct SocketScript {
        bool refuse = false;  // answer the upgrade with 403 instead of accepting it
        std::vector<SocketStep> steps;
    };

    struct Request {
        std::string method;
        std::string target;                          // as sent, query included
        std::map<std::string, std::string> headers;  // names in lower case
        bool upgrade = false;                        // a WebSocket upgrade request

        std::string path() const { return target.substr(0, target.find('?')); }
    };

    struct Options {
        bool tls = false;
    };

    StubServer() : StubServer(Options{}) {}
    explicit StubServer(Options options);
    ~StubServer();
    StubServer(const StubServer&) = delete;
    StubServer& operator=(const StubServer&) = delete;

    unsigned short port() const { return port_; }
    bool secure() const { return secure_; }

    // The answer for a path (the target without its query); unknown paths get 404
    // {"result":"error","message":"Unknown endpoint"}.
    void answer(const std::string& path, Answer answer);
    void answer(const std::string& path, std::string body) {
        answer(path, Answer{200, "application/json", std::move(body)});
    }
    // Answers played one per request in order; the last one stays for every later request.
    void answerSequence(const std::string& path, std::vector<Answer> answers);

    // The conversation for WebSocket upgrades on a path; an upgrade on a path without a script is
    // accepted and closed at once.
    void webSocket(const std::string& path, SocketScript script);

    std::vector<Request> requests() const;
    std::vector<Request> requests(const std::string& path) const;
    // The connections accepted so far, whether or not a request came over them.
    std::size_t connections() const;
    // The close codes the clients sent on WebSocket connections, in order.
    std::vector<std::uint16_t> closeCodes() const;

    // Waits until `count` requests on `path` have arrived; false after `timeout`.
    [[nodiscard]] bool waitForRequests(const std::string& path, std::size_t count,
                                       std::chrono::milliseconds timeout) const;
    // Waits until a client close code has arrived; false after `timeout`.
    [[nodiscard]] bool waitForCloseCode(std::chrono::milliseconds timeout) const;

    // Stops accepting and closes every open connection.
    void stop();

private:
    struct State;

    std::shared_ptr<State> state_;
    unsigned short port_ = 0;
    bool secure_ = false;
    std::thread acceptor_;
};

}  // namespace zelk::testing
