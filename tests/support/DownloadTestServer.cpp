/*
 * Serves scripted HTTP answers from a loopback port. The constructor listens and starts an
 * acceptor thread, which gives each accepted socket a thread running `serveConnection`, then
 * `answer`. These threads share one `State`, whose mutex guards the flags, sockets, threads and
 * added bodies. Some answers park in `hold` until `release()` or the destructor wakes them, and
 * the destructor joins the threads before it returns.
 */
#include "support/DownloadTestServer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <set>

#include "common/Digest.h"
#include "support/TestFiles.h"
#include "tests/cli/support/StubServer.h"

namespace brennix::test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A linear congruential generator: the same seed gives the same bytes, and a shorter result is a
// prefix of a longer one. Unsigned arithmetic wraps at 32 bits by definition, and the top byte is
// used because the low bits repeat soonest. With seed 1 the first value is 1015568748, whose top
// byte is 0x3c.
std::string patternBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t value = seed;
    for (auto& byte : bytes) {
        value = value * 1664525u + 1013904223u;
        byte = static_cast<char>(value >> 24);
    }
    return bytes;
}

}  // namespace

// Held by shared pointer by the server and its threads. `tls` is set before the acceptor thread
// starts and is just read after that, so it needs no lock.
struct DownloadTestServer::State {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::optional<asio::ssl::context> tls;
    std::thread acceptorThread;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool released = false;
    int holding = 0;
    // Finished threads stay here, still joinable, until the destructor joins them.
    std::vector<std::thread> connections;
    // The sockets being served, kept so that the destructor can shut them down and end blocked
    // reads and writes.
    std::set<std::shared_ptr<tcp::socket>> sockets;
    std::map<std::string, std::shared_ptr<const std::string>> served;

    // Waits until released or stopped.
    void hold() {
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        // The wait lets go of the mutex, so other connections, `holding()` and `release()` can go
        // on meanwhile.
        changed.wait(lock, [this] { return stopping || released; });
        --holding;
    }

    template <class Stream>
    void answer(Stream& stream) {
        asio::streambuf buffer;
        boost::system::error_code error;
        asio::read_until(stream, buffer, "\r\n\r\n", error);
        if (error) return;
        std::string head(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        const auto firstSpace = head.find(' ');
        const auto secondSpace = head.find(' ', firstSpace + 1);
        if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
        // For "GET /ok.iso HTTP/1.1" the spaces are at 3 and 11, so this takes 7 characters from
        // 4: "/ok.iso". The method and the headers are not looked at.
        const std::string path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
        // Writes through the shared `error`, which therefore tells how the latest write ended.
        const auto send = [&](const std::string& text) {
            asio::write(stream, asio::buffer(text), error);
            return !error;
        };
        const auto whole = [&](unsigned status, const std::string& reason, const std::string& body,
                               const std::string& extra = {}) {
            send("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n" + extra + "Connection: close\r\n\r\n");
            send(body);
        };
        // Announces `length` but sends just `sent` bytes. With `keep` the connection then stays
        // open, so the client waits for more; without it the connection closes and the client sees
        // a body cut short.
        const auto declared = [&](unsigned long long length, std::size_t sent, bool keep) {
            if (!send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) +
                      "\r\nConnection: close\r\n\r\n")) {
                return;
            }
            if (!send(patternBytes(sent, 7))) return;
            if (keep) hold();
        };
        const std::string digest = common::sha256Hex(okBytes());
        std::shared_ptr<const std::string> custom;
        {
            const std::lock_guard lock(mutex);
            // Copies the pointer under the lock: the body is sent without the lock and stays alive
            // even if `serve()` replaces it meanwhile. Added paths are looked up first, so they
            // can replace a scripted one.
            if (const auto found = served.find(path); found != served.end()) custom = found->second;
        }
        if (custom) {
            whole(200, "OK", *custom);
        } else if (path == "/ok.iso") {
            whole(200, "OK", okBytes());
        } else if (path == "/SHA256SUMS") {
            // The entry for another file comes first, so a reader has to pick the line by name.
            whole(200, "OK", std::string(64, 'f') + "  other.iso\n" + digest + "  ok.iso\n");
        } else if (path == "/BAD-SUMS") {
            whole(200, "OK", std::string(64, '0') + "  ok.iso\n");
        } else if (path == "/CHECKSUM") {
            whole(200, "OK", "# ok.iso\nSHA256 (ok.iso) = " + digest + "\n");
        } else if (path == "/chunked.iso") {
            send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            const std::string& bytes = chunkedBytes();
            constexpr std::size_t kChunk = 64 * 1024;
            for (std::size_t offset = 0; offset < bytes.size() && !error; offset += kChunk) {
                char size[32];
                // The size line can be constant because the body is a whole number of chunks: 2
                // MiB / 64 KiB = 32, each announced as "10000" in hex. A body of another length
                // would need the size of its last chunk here.
                std::snprintf(size, sizeof size, "%zx\r\n", kChunk);
                send(size);
                send(bytes.substr(offset, kChunk) + "\r\n");
            }
            // The chunk of size zero marks the end of the body.
            send("0\r\n\r\n");
        } else if (path == "/partial.iso") {
            whole(206, "Partial Content", "partial");
        } else if (path == "/redirect.iso") {
            whole(302, "Found", "", "Location: /ok.iso\r\n");
        } else if (path == "/tohuge.iso") {
            whole(302, "Found", std::string(300, 'x'), "Location: /huge.iso\r\n");
        } else if (path == "/toftp.iso") {
            whole(302, "Found", "", "Location: ftp://127.0.0.1/x.iso\r\n");
        } else if (path == "/slow.iso") {
            declared(1024 * 1024, 64 * 1024, true);
        } else if (path == "/drop.iso") {
            declared(1024 * 1024, 100 * 1024, false);
        } else if (path == "/huge.iso") {
            declared(1ULL << 40, 64 * 1024, true);
        } else {
            whole(404, "Not Found", "not found");
        }
    }

    void serveConnection(const std::shared_ptr<tcp::socket>& socket) {
        if (tls) {
            // The TLS stream refers to the socket instead of owning it, so a shutdown through
            // `sockets` also ends a blocked handshake or transfer.
            asio::ssl::stream<tcp::socket&> stream(*socket, *tls);
            boost::system::error_code error;
            stream.handshake(asio::ssl::stream_base::server, error);
            if (!error) answer(stream);
        } else {
            answer(*socket);
        }
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        const std::lock_guard lock(mutex);
        sockets.erase(socket);
    }
};

DownloadTestServer::DownloadTestServer() : DownloadTestServer(Options{}) {}

DownloadTestServer::DownloadTestServer(Options options)
    : state_(std::make_shared<State>()), tls_(options.tls) {
    if (options.tls) {
        const auto pair = zelk::testing::makeSelfSignedCertificate();
        state_->tls.emplace(asio::ssl::context::tls_server);
        state_->tls->use_certificate_chain(asio::buffer(pair.certificate));
        state_->tls->use_private_key(asio::buffer(pair.privateKey), asio::ssl::context::pem);
        folder_ = std::make_unique<TemporaryDirectory>();
        // The certificate is self-signed, so the client trusts that same certificate as its
        // authority.
        caFile_ = folder_->path() / "ca.pem";
        writeText(caFile_, pair.certificate);
    }
    // Port 0 lets the system pick a free one; the real number is read back after binding.
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    state_->acceptorThread = std::thread([state = state_] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(state->context);
            boost::system::error_code error;
            state->acceptor.accept(*socket, error);
            // The flag is checked and the socket entered under one lock. A socket is thus either
            // in the set when the destructor shuts the sockets down, or it is not served at all.
            const std::lock_guard lock(state->mutex);
            if (state->stopping) return;
            if (error) continue;
            state->sockets.insert(socket);
            state->connections.emplace_back([state, socket] { state->serveConnection(socket); });
        }
    });
}

DownloadTestServer::~DownloadTestServer() {
    {
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (const auto& socket : state_->sockets) {
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
    }
    // Wakes the held bodies, which see `stopping` and return.
    state_->changed.notify_all();
    // Wake the acceptor with a connection of our own.
    {
        boost::system::error_code ignored;
        tcp::socket poke(state_->context);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ignored);
    }
    // Joined before the list is taken: after this no connection thread can be added.
    state_->acceptorThread.join();
    std::vector<std::thread> connections;
    {
        const std::lock_guard lock(state_->mutex);
        // The threads are joined outside the lock, since a connection takes the same mutex to
        // remove its socket before it ends.
        connections.swap(state_->connections);
    }
    for (auto& connection : connections) connection.join();
}

std::string DownloadTestServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

const std::string& DownloadTestServer::okBytes() {
    static const std::string bytes = patternBytes(3 * 1024 * 1024, 1);
    return bytes;
}

const std::string& DownloadTestServer::chunkedBytes() {
    static const std::string bytes = patternBytes(2 * 1024 * 1024, 2);
    return bytes;
}

void DownloadTestServer::serve(const std::string& path, std::shared_ptr<const std::string> body) {
    const std::lock_guard lock(state_->mutex);
    state_->served[path] = std::move(body);
}

int DownloadTestServer::holding() const {
    const std::lock_guard lock(state_->mutex);
    return state_->holding;
}

void DownloadTestServer::release() {
    {
        const std::lock_guard lock(state_->mutex);
        // Stays set, so a body that reaches `hold` later does not wait either.
        state_->released = true;
    }
    state_->changed.notify_all();
}

}  // namespace brennix::test
