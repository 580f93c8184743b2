/*
 * Plays the server end of a VNC connection for tests. The constructor binds and listens;
 * acceptClient runs the handshake on the caller's thread and then starts a reader thread, which
 * splits the incoming stream into messages and records them under mutex_. Tests wait on that
 * record through changed_ and send updates from their own thread. Both acceptClient and the
 * destructor go through closeClient, which ends the reader, so at most one runs at a time.
 */
#include "FakeVncServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brennix::test {

namespace {

// Network byte order, as RFB requires: 640 is 0x0280 and becomes the bytes 2 and 128.
void putU16(std::vector<std::uint8_t>& bytes, unsigned value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

void putU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

unsigned u16At(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<unsigned>(bytes[at] << 8 | bytes[at + 1]);
}

// Reads exactly `size` bytes; false at the end of the stream or an error.
bool readExactly(int descriptor, std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        // A stream read may deliver less than asked for, hence the loop. During the handshake a
        // read that times out returns -1 and counts as a failure.
        const ssize_t count = ::read(descriptor, into + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool readAppend(int descriptor, std::vector<std::uint8_t>& bytes, std::size_t size) {
    const auto start = bytes.size();
    // After a failed read the vector keeps its grown length, with zeros where bytes never came.
    bytes.resize(start + size);
    return readExactly(descriptor, bytes.data() + start, size);
}

}  // namespace

FakeVncServer::FakeVncServer(std::filesystem::path socket, int width, int height)
    : socket_(std::move(socket)), width_(width), height_(height) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_.string();
    if (listener_ < 0 || path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("cannot make the fake display socket");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
}

FakeVncServer::~FakeVncServer() {
    closeClient();
    if (listener_ >= 0) ::close(listener_);
}

bool FakeVncServer::acceptClient(std::chrono::milliseconds limit) {
    // Joins the previous reader first; assigning to reader_ while it is still joinable would
    // terminate the program.
    closeClient();
    pollfd watched{listener_, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(limit.count())) != 1) return false;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return false;

    // The handshake, with a time limit on every read.
    timeval timeout{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const auto send = [client](const std::vector<std::uint8_t>& bytes) {
        return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    };
    const std::string version = "RFB 003.008\n";
    std::array<std::uint8_t, 12> clientVersion{};
    std::uint8_t chosen = 0;
    std::uint8_t shared = 0;
    std::vector<std::uint8_t> serverInit;
    putU16(serverInit, static_cast<unsigned>(width_));
    putU16(serverInit, static_cast<unsigned>(height_));
    // 32 bits per pixel, depth 24, little-endian, true colour, 255 each, red 16 green 8 blue 0.
    serverInit.insert(serverInit.end(), {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
    const std::string name = "fake";
    putU32(serverInit, static_cast<std::uint32_t>(name.size()));
    serverInit.insert(serverInit.end(), name.begin(), name.end());
    // Stops at the first step that fails. The single security type offered is 1, no
    // authentication, and the client must choose it; the four zero bytes report success. The
    // client's version and shared flag are read but not examined.
    const bool shook = send({version.begin(), version.end()}) &&
                       readExactly(client, clientVersion.data(), clientVersion.size()) &&
                       send({1, 1}) && readExactly(client, &chosen, 1) && chosen == 1 &&
                       send({0, 0, 0, 0}) && readExactly(client, &shared, 1) && send(serverInit);
    if (!shook) {
        ::close(client);
        return false;
    }
    // A zero time limit means none: the reader has to sit through long pauses between messages,
    // and with ten seconds left in force a quiet client would look gone.
    timeout = {0, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    {
        std::lock_guard lock(mutex_);
        client_ = client;
        clientGone_ = false;
        messages_.clear();
    }
    reader_ = std::thread([this, client] { readMessages(client); });
    return true;
}

void FakeVncServer::readMessages(int client) {
    while (true) {
        ClientMessage message;
        if (!readAppend(client, message.bytes, 1)) break;
        message.type = message.bytes[0];
        bool complete = false;
        switch (message.type) {
            case 0:  // SetPixelFormat
                complete = readAppend(client, message.bytes, 19);
                break;
            case 2:  // SetEncodings
                // Bytes 2 and 3 hold the number of encodings, 4 bytes each: a count of 3 means 12
                // more and 16 in all. The && keeps the count from being used before it has been
                // read.
                complete = readAppend(client, message.bytes, 3) &&
                           readAppend(client, message.bytes, 4 * u16At(message.bytes, 2));
                break;
            case 3:  // FramebufferUpdateRequest
                complete = readAppend(client, message.bytes, 9);
                break;
            case 4:  // KeyEvent
                complete = readAppend(client, message.bytes, 7);
                break;
            case 5:  // PointerEvent
                complete = readAppend(client, message.bytes, 5);
                break;
            case 251:  // SetDesktopSize
                complete = readAppend(client, message.bytes, 7) &&
                           readAppend(client, message.bytes, 16 * std::size_t{message.bytes[6]});
                break;
            default:
                break;
        }
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
        // An unknown type has no known length, so the start of the next message cannot be found.
        // It is recorded, as is a message cut short, and reading ends.
        if (!complete) break;
    }
    std::lock_guard lock(mutex_);
    clientGone_ = true;
    changed_.notify_all();
}

bool FakeVncServer::writeAll(const std::vector<std::uint8_t>& bytes) {
    // The lock covers only the copy of the descriptor: send can block on a client that does not
    // read, and the reader needs the mutex meanwhile.
    int client = -1;
    {
        std::lock_guard lock(mutex_);
        client = client_;
    }
    if (client < 0) return false;
    return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

void FakeVncServer::sendUpdate(const std::vector<Rectangle>& rectangles) {
    std::vector<std::uint8_t> bytes{0, 0};
    putU16(bytes, static_cast<unsigned>(rectangles.size()));
    for (const auto& rectangle : rectangles) {
        putU16(bytes, static_cast<unsigned>(rectangle.x));
        putU16(bytes, static_cast<unsigned>(rectangle.y));
        putU16(bytes, static_cast<unsigned>(rectangle.width));
        putU16(bytes, static_cast<unsigned>(rectangle.height));
        putU32(bytes, 0);  // raw
        for (int i = 0; i < rectangle.width * rectangle.height; ++i) {
            bytes.insert(bytes.end(), rectangle.pixel.begin(), rectangle.pixel.end());
        }
    }
    writeAll(bytes);
}

void FakeVncServer::sendDesktopSize(int width, int height) {
    // One rectangle at 0,0 whose width and height are the new size; encoding -223 goes out as FF
    // FF FF 21 and no pixels follow.
    std::vector<std::uint8_t> bytes{0, 0, 0, 1, 0, 0, 0, 0};
    putU16(bytes, static_cast<unsigned>(width));
    putU16(bytes, static_cast<unsigned>(height));
    putU32(bytes, static_cast<std::uint32_t>(-223));
    writeAll(bytes);
}

void FakeVncServer::closeClient() {
    int client = -1;
    {
        std::lock_guard lock(mutex_);
        client = client_;
        client_ = -1;
    }
    // shutdown wakes a reader blocked in read, join waits for it to finish, and only then is the
    // descriptor closed, so its number cannot be reused under the reader. The mutex is free during
    // the join because the reader takes it on its way out.
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (client >= 0) ::close(client);
}

std::optional<FakeVncServer::ClientMessage> FakeVncServer::waitForMessage(
    std::uint8_t type, std::size_t skip, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<ClientMessage> found;
    // The predicate scans the whole record before the first wait, so a message that came earlier
    // counts too. Nothing is removed: skip 1 gives the second message of the type, however often
    // it is asked for.
    changed_.wait_for(lock, limit, [&] {
        std::size_t seen = 0;
        for (const auto& message : messages_) {
            if (message.type != type) continue;
            if (seen++ == skip) {
                found = message;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Once set, the flag stays until acceptClient succeeds again; closeClient also leads to it, since
// it ends the reader.
bool FakeVncServer::waitForClientGone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return clientGone_; });
}

}  // namespace brennix::test
