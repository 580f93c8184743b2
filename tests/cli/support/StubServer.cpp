/*
 * Plays an HTTP, HTTPS or WebSocket server on a loopback port inside the test process, answering
 * from scripts and recording what clients send. One thread accepts connections and starts a worker
 * thread for each, which reads requests in a loop and either looks up an answer or plays a socket
 * script. The threads and the public methods share one state object, whose mutex guards the
 * scripts and the records, and a condition variable wakes tests waiting for a record. Stopping
 * shuts the connections down, wakes the accepting thread and joins the threads, in that order.
 */
#include "tests/cli/support/StubServer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <stdexcept>

namespace zelk::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace {

// Copies the bytes, because the BIO owns the memory and frees it along with itself.
std::string memoryText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// Builds a P-256 key and a certificate signed with it in memory, and returns both as PEM text.
// Nothing touches the disk, and each call makes a new key.
CertificatePair makeSelfSignedCertificate() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    if (!key || !certificate) throw std::runtime_error("cannot create the test certificate");
    X509* cert = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that permits extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starting an hour in the past tolerates small clock differences; the certificate then stays
    // valid for 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, as the certificate is its own root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* names =
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    if (names == nullptr) throw std::runtime_error("cannot name the test certificate");
    // X509_add_ext stores a copy, so the extension must still be freed here.
    X509_add_ext(cert, names, -1);
    X509_EXTENSION_free(names);
    // Signing comes last since the signature covers all the fields set above; a later change would
    // invalidate it.
    if (X509_sign(cert, key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the test certificate");
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> certificateText(BIO_new(BIO_s_mem()), &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> keyText(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(certificateText.get(), cert);
    PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return {memoryText(certificateText.get()), memoryText(keyText.get())};
}

namespace {

const StubServer::Answer kUnknownEndpoint{404, "application/json",
                                          R"({"result":"error","message":"Unknown endpoint"})"};

}  // namespace

// Held by shared pointer from the server object, the accepting thread and the workers. Operations
// are blocking calls, so the io_context is never run. The context is declared before the acceptor
// and sockets that refer to it, and so outlives them on destruction.
struct StubServer::State {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    // Set before the accepting thread starts and not changed afterwards, which is why workers read
    // it without the lock.
    std::optional<asio::ssl::context> tls;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::string, std::vector<Answer>> answers;
    // How many answers each path has given since its list was last set; record() uses it as the
    // index of the next one.
    std::map<std::string, std::size_t> served;
    std::map<std::string, SocketScript> sockets;
    std::vector<Request> requests;
    std::vector<std::uint16_t> closeCodes;
    // Entries stay after their connection closes, so the size is the number accepted so far.
    std::vector<std::shared_ptr<tcp::socket>> connections;
    std::vector<std::thread> workers;
    bool stopped = false;

    // Records a request and picks its answer.
    Answer record(const Request& request) {
        std::lock_guard lock(mutex);
        // The request is recorded before its answer is sent, so a waiting test can wake before the
        // client has its response.
        requests.push_back(request);
        changed.notify_all();
        const auto found = answers.find(request.path());
        if (found == answers.end() || found->second.empty()) return kUnknownEndpoint;
        std::size_t& count = served[request.path()];
        // The last answer repeats once the list is used up: with two answers, counts 0, 1 and 2
        // pick indexes 0, 1 and 1.
        const std::size_t index = std::min(count, found->second.size() - 1);
        ++count;
        return found->second[index];
    }

    // Returns a copy so that a script, which may pause for long, plays without holding the lock. A
    // path with no script gets a default-constructed one.
    SocketScript socketScript(const std::string& path) const {
        std::lock_guard lock(mutex);
        const auto found = sockets.find(path);
        return found == sockets.end() ? SocketScript{} : found->second;
    }

    void recordCloseCode(std::uint16_t code) {
        std::lock_guard lock(mutex);
        closeCodes.push_back(code);
        changed.notify_all();
    }

    // Runs the script's steps in order on an upgrade request that serve() has already read, and
    // returns at the first error. The connection is not used for HTTP afterwards.
    template <class Stream>
    void playSocket(Stream& stream, const http::request<http::string_body>& request,
                    const std::string& path) {
        const SocketScript script = socketScript(path);
        beast::error_code error;
        // The refusal is a plain HTTP 403 sent in place of the handshake, so the client never gets
        // a WebSocket.
        if (script.refuse) {
            http::response<http::string_body> refusal{http::status::forbidden, request.version()};
            refusal.set(http::field::content_type, "text/plain");
            refusal.body() = "Forbidden";
            refusal.keep_alive(false);
            refusal.prepare_payload();
            http::write(stream, refusal, error);
            return;
        }
        // Wraps the stream by reference; serveConnection() still owns the socket and closes it.
        websocket::stream<Stream&> socket(stream);
        // The request has already been taken off the stream, so it is handed over instead of being
        // read again.
        socket.accept(request, error);
        if (error) return;
        for (const SocketStep& step : script.steps) {
            switch (step.kind) {
                case SocketStep::Kind::text:
                case SocketStep::Kind::binary:
                    // The message type must be set before the write, as it decides the type of the
                    // frame sent.
                    socket.text(step.kind == SocketStep::Kind::text);
                    socket.write(asio::buffer(step.data), error);
                    break;
                case SocketStep::Kind::pause:
                    std::this_thread::sleep_for(step.delay);
                    break;
                case SocketStep::Kind::close:
                    // Sends the scripted code and waits for the client's close frame. This path
                    // does not record a code, so waitForCloseCode() does not see it.
                    socket.close(websocket::close_reason(step.closeCode), error);
                    return;
                // Reads and drops messages until the client closes, then records the code it gave.
                // A connection that breaks without a close frame records nothing.
                case SocketStep::Kind::awaitClose: {
                    beast::flat_buffer frames;
                    while (true) {
                        socket.read(frames, error);
                        if (error == websocket::error::closed) {
                            recordCloseCode(socket.reason().code);
                            return;
                        }
                        if (error) return;
                        // Emptying the buffer after each message keeps it from growing while the
                        // loop waits.
                        frames.consume(frames.size());
                    }
                }
            }
            if (error) return;
        }
        // A script that runs out of steps ends with a normal close, code 1000.
        socket.close(websocket::close_code::normal, error);
    }

    // Serves one connection until the client leaves, the server stops or an answer ends it.
    template <class Stream>
    void serve(Stream& stream) {
        // Lives across requests because a read can take in bytes of the next request, which must
        // be kept for the next turn.
        beast::flat_buffer buffer;
        while (true) {
            // A fresh message each time, so no header or body carries over from the previous
            // request.
            http::request<http::string_body> request;
            beast::error_code readError;
            http::read(stream, buffer, request, readError);
            if (readError.category() == http::make_error_code(http::error::bad_method).category()) {
                // A head that does not parse (a TLS handshake sent to a plain server, for one) is
                // answered 400, as HTTP servers do.
                static constexpr std::string_view kBadRequest =
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                beast::error_code ignored;
                asio::write(stream, asio::buffer(kBadRequest), ignored);
                return;
            }
            // Other failures end the connection quietly, among them the shutdown done by stop().
            if (readError) return;
            Request recorded;
            recorded.method = std::string(request.method_string());
            recorded.target = std::string(request.target());
            recorded.upgrade = websocket::is_upgrade(request);
            for (const auto& field : request) {
                std::string name(field.name_string());
                // Header names are case-insensitive, so tests look them up in lower case. The
                // unsigned char matters, as tolower is undefined for negative values. If a header
                // repeats, the last value wins.
                std::transform(name.begin(), name.end(), name.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                recorded.headers[name] = std::string(field.value());
            }
            // Upgrades are recorded here and not through record(), so they do not use up an answer
            // set for the same path.
            if (recorded.upgrade) {
                {
                    std::lock_guard lock(mutex);
                    requests.push_back(recorded);
                    changed.notify_all();
                }
                playSocket(stream, request, recorded.path());
                return;
            }
            const Answer answer = record(recorded);
            if (answer.silent) {
                // Wait for the client to give up or the server to stop.
                char byte = 0;
                beast::error_code waitError;
                // Blocks until a byte arrives, the client disconnects or stop() shuts the socket
                // down; then the connection ends without a response.
                stream.read_some(asio::buffer(&byte, 1), waitError);
                return;
            }
            // The sleep holds no lock, so other connections go on being served. It cannot be
            // interrupted, so stop() waits for it to end.
            if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
            http::response<http::string_body> response{static_cast<http::status>(answer.status),
                                                       request.version()};
            response.set(http::field::content_type, answer.contentType);
            response.body() = answer.body;
            response.keep_alive(request.keep_alive());
            // Sets Content-Length from the body, so it must follow the body assignment.
            response.prepare_payload();
            beast::error_code writeError;
            http::write(stream, response, writeError);
            if (writeError || !request.keep_alive()) return;
        }
    }

    // Body of a worker thread. If the TLS handshake fails, no request is recorded and the socket
    // is simply closed.
    void serveConnection(const std::shared_ptr<tcp::socket>& socket) {
        if (tls) {
            asio::ssl::stream<tcp::socket&> stream(*socket, *tls);
            beast::error_code error;
            stream.handshake(asio::ssl::stream_base::server, error);
            if (!error) serve(stream);
        } else {
            serve(*socket);
        }
        // Only this thread uses the socket: it closes it itself, whether or not the server
        // stopped meanwhile.
        std::lock_guard lock(mutex);
        // The lock keeps this apart from stop(), which shuts down the same socket objects under
        // the same mutex.
        beast::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
    }
};

// The port is bound and listening before the thread starts, so clients may connect as soon as the
// constructor returns.
StubServer::StubServer(Options options) : state_(std::make_shared<State>()), secure_(options.tls) {
    if (options.tls) {
        const CertificatePair pair = makeSelfSignedCertificate();
        state_->tls.emplace(asio::ssl::context::tls_server);
        state_->tls->use_certificate_chain(asio::buffer(pair.certificate));
        state_->tls->use_private_key(asio::buffer(pair.privateKey), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free one, so servers can run side by side; the chosen number
    // is read back after the bind.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    // Captures the shared state rather than `this`, so the thread does not depend on the server
    // object's address or lifetime.
    acceptor_ = std::thread([state = state_] {
        while (true) {
            auto socket = std::make_shared<tcp::socket>(state->context);
            beast::error_code error;
            state->acceptor.accept(*socket, error);
            // Taken after accept() returns: holding it during the blocking call would lock out the
            // workers and the tests.
            std::lock_guard lock(state->mutex);
            // Checking the flag and registering the connection under one lock leaves no gap:
            // either stop() finds the socket in the list, or this thread sees the flag and drops
            // it.
            if (error || state->stopped) return;
            state->connections.push_back(socket);
            state->workers.emplace_back([state, socket] { state->serveConnection(socket); });
        }
    });
}

StubServer::~StubServer() { stop(); }

// May be called by a test to simulate a lost server, and again by the destructor; later calls
// return at once. Records stay readable afterwards.
void StubServer::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        // A shutdown ends the reads and writes of the threads that serve the connections; the
        // sockets stay theirs to close. Closing them here, while those threads may be inside a
        // read, would free their descriptors for reuse (by the poke below or the client in
        // this process) under them.
        beast::error_code ignored;
        for (const auto& socket : state_->connections) {
            socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    // Wake the blocking accept(); it sees the stop and ends.
    {
        beast::error_code ignored;
        asio::io_context context;
        tcp::socket poke(context);
        // The error is ignored because the accepting thread may already have ended.
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    }
    if (acceptor_.joinable()) acceptor_.join();
    beast::error_code ignored;
    // Closed after the join, since the acceptor must not be used by two threads at once.
    state_->acceptor.close(ignored);
    {
        std::lock_guard lock(state_->mutex);
        // With the accepting thread gone, no more workers can be added. They are moved out so that
        // the joins happen without the mutex; a worker needs it to finish, and holding it here
        // would deadlock.
        workers.swap(state_->workers);
    }
    for (std::thread& worker : workers) {
        if (worker.joinable()) worker.join();
    }
}

void StubServer::answer(const std::string& path, Answer answer) {
    answerSequence(path, {std::move(answer)});
}

// Replaces the path's list and resets its count, so the next request gets the first new answer. An
// empty list gives the 404 of an unknown endpoint.
void StubServer::answerSequence(const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(state_->mutex);
    state_->answers[path] = std::move(answers);
    state_->served.erase(path);
}

// Applies to upgrades that arrive later; a socket already playing keeps its own copy of the
// script.
void StubServer::webSocket(const std::string& path, SocketScript script) {
    std::lock_guard lock(state_->mutex);
    state_->sockets[path] = std::move(script);
}

std::vector<StubServer::Request> StubServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<StubServer::Request> StubServer::requests(const std::string& path) const {
    std::vector<Request> matching;
    // requests() returns a copy and has released the lock by now, so moving entries out leaves the
    // record intact.
    for (Request& request : requests()) {
        if (request.path() == path) matching.push_back(std::move(request));
    }
    return matching;
}

// Counts accepted connections, including closed ones and those whose TLS handshake failed; the
// wake-up connection made by stop() is left out.
std::size_t StubServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections.size();
}

std::vector<std::uint16_t> StubServer::closeCodes() const {
    std::lock_guard lock(state_->mutex);
    return state_->closeCodes;
}

// `count` is a total since the server started, not since this call: after two requests, pass 3 to
// wait for one more. The wait releases the mutex so that workers can record, and a timeout returns
// false.
bool StubServer::waitForRequests(const std::string& path, std::size_t count,
                                 std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(
                   state_->requests.begin(), state_->requests.end(),
                   [&](const Request& request) { return request.path() == path; })) >= count;
    });
}

// Returns true at once if a code was recorded earlier, so it can tell the first close but not a
// later one.
bool StubServer::waitForCloseCode(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return !state_->closeCodes.empty(); });
}

}  // namespace zelk::testing
