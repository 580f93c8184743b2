#include "platform/display/FramebufferSource.h"

#include <poll.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/virt/Machine.h"

namespace brennix {

namespace {

// The tag under which each libvncclient client keeps its connection.
int kClientTag = 0;

// libvncclient reports through two process-wide functions; a null one crashes it. Information
// lines are dropped; the last error line of the thread's connection is kept for lastError().
thread_local std::string* currentErrorSink = nullptr;

__attribute__((format(printf, 1, 2))) void discardClientLog(const char*, ...) {}

__attribute__((format(printf, 1, 2))) void keepClientError(const char* format, ...) {
    if (currentErrorSink == nullptr || format == nullptr) return;
    std::array<char, 512> line{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(line.data(), line.size(), format, arguments);
    va_end(arguments);
    std::string text(line.data());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) *currentErrorSink = std::move(text);
}

void installClientLogFunctions() {
    static std::once_flag once;
    std::call_once(once, [] {
        rfbClientLog = discardClientLog;
        rfbClientErr = keepClientError;
    });
}

void putU16(std::uint8_t* at, unsigned value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void putS32(std::uint8_t* at, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
}

bool write(rfbClient* client, const std::uint8_t* bytes, std::size_t size) {
    return WriteToRFBServer(client, reinterpret_cast<const char*>(bytes),
                            static_cast<unsigned>(size)) != FALSE;
}

// Pixels arrive as little-endian 32-bit values with red in the lowest byte, so that the buffer
// reads red, green, blue, unused.
void useByteOrderedPixels(rfbClient* client) {
    rfbPixelFormat& format = client->format;
    format.bitsPerPixel = 32;
    format.depth = 24;
    format.bigEndian = FALSE;
    format.trueColour = TRUE;
    format.redMax = format.greenMax = format.blueMax = 255;
    format.redShift = 0;
    format.greenShift = 8;
    format.blueShift = 16;
}

bool sendPixelFormat(rfbClient* client) {
    const rfbPixelFormat& format = client->format;
    std::array<std::uint8_t, 20> message{};
    message[0] = rfbSetPixelFormat;
    message[4] = format.bitsPerPixel;
    message[5] = format.depth;
    message[6] = format.bigEndian ? 1 : 0;
    message[7] = format.trueColour ? 1 : 0;
    putU16(&message[8], format.redMax);
    putU16(&message[10], format.greenMax);
    putU16(&message[12], format.blueMax);
    message[14] = format.redShift;
    message[15] = format.greenShift;
    message[16] = format.blueShift;
    return write(client, message.data(), message.size());
}

// The encodings are sent by hand rather than by libvncclient: it always offers the extended
// desktop size, and then ignores the emulator's resize announcements (their screen id is 0)
// and drops the connection at the first update of the new size. The plain desktop size
// pseudo-encoding resizes correctly. Over a local socket raw pixels cost less than decoding.
bool sendEncodings(rfbClient* client) {
    const std::int32_t encodings[] = {rfbEncodingRaw, rfbEncodingCopyRect,
                                      static_cast<std::int32_t>(rfbEncodingNewFBSize)};
    constexpr std::size_t count = std::size(encodings);
    std::array<std::uint8_t, 4 + 4 * count> message{};
    message[0] = rfbSetEncodings;
    putU16(&message[2], count);
    for (std::size_t i = 0; i < count; ++i) putS32(&message[4 + 4 * i], encodings[i]);
    return write(client, message.data(), message.size());
}

// SetDesktopSize with one screen covering the whole display.
bool sendDesktopSize(rfbClient* client, int width, int height) {
    std::array<std::uint8_t, 8 + 16> message{};
    message[0] = rfbSetDesktopSize;
    putU16(&message[2], static_cast<unsigned>(width));
    putU16(&message[4], static_cast<unsigned>(height));
    message[6] = 1;  // screens
    putU16(&message[8 + 8], static_cast<unsigned>(width));
    putU16(&message[8 + 10], static_cast<unsigned>(height));
    return write(client, message.data(), message.size());
}

// KeyEvent: the key `keysym` released.
bool sendKeyRelease(rfbClient* client, std::uint32_t keysym) {
    std::array<std::uint8_t, 8> message{};
    message[0] = rfbKeyEvent;
    message[1] = 0;
    putS32(&message[4], static_cast<std::int32_t>(keysym));
    return write(client, message.data(), message.size());
}

bool isValidSize(int width, int height) {
    return width >= 1 && width <= 65535 && height >= 1 && height <= 65535;
}

}  // namespace

RasterImage Framebuffer::toRasterImage() const {
    RasterImage image;
    if (width <= 0 || height <= 0 ||
        pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4) {
        return image;
    }
    image.width = width;
    image.height = height;
    image.rgba = pixels;
    for (std::size_t alpha = 3; alpha < image.rgba.size(); alpha += 4) image.rgba[alpha] = 255;
    return image;
}

// One connection to the framebuffer server, served by one thread. Fields marked "source lock"
// are read and written under the source's mutex; the rest belong to the connection's thread.
struct FramebufferSource::Connection {
    FramebufferSource* owner = nullptr;
    std::weak_ptr<Connection> self;
    int wakeDescriptor = -1;

    // source lock
    int socketDescriptor = -1;
    bool stopRequested = false;
    bool sizePending = false;
    bool inputPending = false;

    std::vector<std::uint8_t> buffer;
    // Whether the buffer holds a whole picture of its current size, and until it does, how
    // many pixels the updates since the last size change have covered.
    bool complete = false;
    std::uint64_t coveredArea = 0;
    std::string libraryError;

    ~Connection() {
        if (wakeDescriptor >= 0) ::close(wakeDescriptor);
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeDescriptor, &one, sizeof one);
    }

    void drainWake() const {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(wakeDescriptor, &count, sizeof count);
    }

    static Connection& of(rfbClient* client) {
        return *static_cast<Connection*>(rfbClientGetClientData(client, &kClientTag));
    }

    static rfbBool allocate(rfbClient* client) {
        auto& connection = of(client);
        const auto width = static_cast<std::size_t>(std::max(client->width, 1));
        const auto height = static_cast<std::size_t>(std::max(client->height, 1));
        connection.buffer.assign(width * height * 4, 0);
        client->frameBuffer = connection.buffer.data();
        client->updateRect.x = 0;
        client->updateRect.y = 0;
        client->updateRect.w = client->width;
        client->updateRect.h = client->height;
        connection.complete = false;
        connection.coveredArea = 0;
        return TRUE;
    }

    static void updated(rfbClient* client, int, int, int width, int height) {
        auto& connection = of(client);
        if (!connection.complete && width > 0 && height > 0) {
            connection.coveredArea +=
                static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        }
    }

    // One update message is done: its picture is complete once a whole picture of this size
    // has arrived since the size was set (the first request after a change asks for all of it).
    static void finished(rfbClient* client) {
        auto& connection = of(client);
        const auto area =
            static_cast<std::uint64_t>(client->width) * static_cast<std::uint64_t>(client->height);
        if (!connection.complete) {
            if (area == 0 || connection.coveredArea < area) return;
            connection.complete = true;
        }
        auto frame = std::make_shared<Framebuffer>();
        frame->width = client->width;
        frame->height = client->height;
        frame->pixels.assign(connection.buffer.begin(),
                             connection.buffer.begin() + static_cast<std::ptrdiff_t>(area * 4));
        connection.owner->publish(connection.self.lock(), std::move(frame));
    }
};

FramebufferSource::FramebufferSource(SocketLocator locator) : locator_(std::move(locator)) {
    installClientLogFunctions();
}

FramebufferSource::~FramebufferSource() {
    std::unique_lock lock(mutex_);
    stopConnection(lock);
    std::thread ended = std::move(thread_);
    lock.unlock();
    if (ended.joinable()) {
        if (ended.get_id() == std::this_thread::get_id()) {
            ended.detach();
        } else {
            ended.join();
        }
    }
}

std::shared_ptr<FramebufferSource> FramebufferSource::forMachine(
    const std::shared_ptr<const Machine>& machine) {
    struct Entry {
        std::weak_ptr<const Machine> machine;
        std::weak_ptr<FramebufferSource> source;
    };
    static std::mutex registryMutex;
    static std::vector<Entry> registry;

    std::lock_guard lock(registryMutex);
    std::erase_if(registry, [](const Entry& entry) {
        return entry.machine.expired() || entry.source.expired();
    });
    const std::weak_ptr<const Machine> weak = machine;
    for (const auto& entry : registry) {
        const bool same = !entry.machine.owner_before(weak) && !weak.owner_before(entry.machine);
        if (!same) continue;
        if (auto source = entry.source.lock()) return source;
    }
    auto source =
        std::make_shared<FramebufferSource>([weak]() -> std::optional<std::filesystem::path> {
            const auto live = weak.lock();
            if (!live) return std::nullopt;
            return live->displaySocketPath();
        });
    if (machine) registry.push_back({weak, source});
    return source;
}

void FramebufferSource::acquire() {
    std::unique_lock lock(mutex_);
    ++acquireCount_;
    if (!connection_) startConnection(lock);
}

void FramebufferSource::release() {
    std::unique_lock lock(mutex_);
    if (acquireCount_ == 0) return;
    if (--acquireCount_ > 0) return;
    stopConnection(lock);
}

std::shared_ptr<const Framebuffer> FramebufferSource::latestFrame() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::uint64_t FramebufferSource::addFrameListener(FrameListener listener) {
    std::lock_guard lock(mutex_);
    const auto id = nextListenerId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void FramebufferSource::removeFrameListener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

void FramebufferSource::requestSize(int width, int height) {
    if (!isValidSize(width, height)) return;
    std::lock_guard lock(mutex_);
    requestedSize_ = std::pair(width, height);
    if (connection_) {
        connection_->sizePending = true;
        connection_->wake();
    }
}

void FramebufferSource::inputSent() {
    std::lock_guard lock(mutex_);
    if (!connection_) return;
    connection_->inputPending = true;
    connection_->wake();
}

int FramebufferSource::acquireCount() const {
    std::lock_guard lock(mutex_);
    return acquireCount_;
}

bool FramebufferSource::isConnected() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}

std::optional<std::string> FramebufferSource::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void FramebufferSource::startConnection(std::unique_lock<std::mutex>&) {
    // A thread that ended on its own has nothing left to do but return.
    if (thread_.joinable()) thread_.join();
    auto connection = std::make_shared<Connection>();
    connection->owner = this;
    connection->self = connection;
    connection->wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    connection->sizePending = requestedSize_.has_value();
    connection_ = connection;
    lastError_.reset();
    thread_ = std::thread([this, connection] { run(connection); });
}

// Tells the connection's thread to end, wakes it from any wait and waits for it, without
// holding the lock meanwhile (the thread takes it on its way out).
void FramebufferSource::stopConnection(std::unique_lock<std::mutex>& lock) {
    const auto connection = std::move(connection_);
    latest_.reset();
    if (!connection) return;
    connection->stopRequested = true;
    if (connection->socketDescriptor >= 0) ::shutdown(connection->socketDescriptor, SHUT_RDWR);
    connection->wake();
    std::thread ending = std::move(thread_);
    lock.unlock();
    if (ending.joinable()) {
        if (ending.get_id() == std::this_thread::get_id()) {
            ending.detach();
        } else {
            ending.join();
        }
    }
    lock.lock();
}

void FramebufferSource::publish(const std::shared_ptr<Connection>& connection,
                                std::shared_ptr<Framebuffer> numbered) {
    std::shared_ptr<const Framebuffer> frame;
    std::vector<FrameListener> listeners;
    {
        std::lock_guard lock(mutex_);
        if (!connection || connection_ != connection || connection->stopRequested) return;
        numbered->counter = ++counter_;
        frame = std::move(numbered);
        latest_ = frame;
        listeners.reserve(listeners_.size());
        for (const auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    for (const auto& listener : listeners) {
        if (listener) listener(frame);
    }
}

void FramebufferSource::run(const std::shared_ptr<Connection>& connection) {
    // The screen library writes with plain write(): once the emulator has gone, a write must fail
    // with EPIPE and end this connection instead of raising SIGPIPE, which ends the process. The
    // mask is this connection thread's own.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    currentErrorSink = &connection->libraryError;
    std::string failure;

    // Ends the connection: the socket is forgotten under the lock before it is closed, so a
    // concurrent stop never shuts down a descriptor that has been reused.
    const auto finish = [&](rfbClient* client) {
        {
            std::lock_guard lock(mutex_);
            connection->socketDescriptor = -1;
            if (connection_ == connection) {
                connection_.reset();
                latest_.reset();
                if (!failure.empty()) {
                    lastError_ = connection->libraryError.empty()
                                     ? failure
                                     : failure + ": " + connection->libraryError;
                }
            }
        }
        if (client != nullptr) {
            client->frameBuffer = nullptr;
            rfbClientCleanup(client);
        }
        currentErrorSink = nullptr;
    };

    const auto stopRequested = [&] {
        std::lock_guard lock(mutex_);
        return connection->stopRequested;
    };

    const auto socket = locator_ ? locator_() : std::nullopt;
    if (!socket) {
        failure = "The machine has no display socket";
        finish(nullptr);
        return;
    }
    rfbClient* client = rfbGetClient(8, 3, 4);
    if (client == nullptr) {
        failure = "The display client could not be created";
        finish(nullptr);
        return;
    }
    rfbClientSetClientData(client, &kClientTag, connection.get());
    client->canHandleNewFBSize = TRUE;
    client->MallocFrameBuffer = &Connection::allocate;
    client->GotFrameBufferUpdate = &Connection::updated;
    client->FinishedFrameBufferUpdate = &Connection::finished;
    useByteOrderedPixels(client);
    // libvncclient treats a host name that names a UNIX socket as that socket.
    std::free(client->serverHost);
    client->serverHost = strdup(socket->c_str());
    client->serverPort = 0;

    if (stopRequested()) {
        finish(client);
        return;
    }
    if (!ConnectToRFBServer(client, client->serverHost, client->serverPort)) {
        failure = "Could not connect to the display at " + socket->string();
        finish(client);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (!connection->stopRequested) connection->socketDescriptor = client->sock;
    }
    if (stopRequested()) {
        finish(client);
        return;
    }
    if (!InitialiseRFBConnection(client)) {
        if (!stopRequested()) failure = "The display server refused the connection";
        finish(client);
        return;
    }
    client->width = client->si.framebufferWidth;
    client->height = client->si.framebufferHeight;
    if (!client->MallocFrameBuffer(client) || !sendPixelFormat(client) || !sendEncodings(client) ||
        !SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, FALSE)) {
        if (!stopRequested()) failure = "The display connection could not be set up";
        finish(client);
        return;
    }

    using Clock = std::chrono::steady_clock;
    // While input is recent: when the nudges end, and when the next one is due.
    Clock::time_point nudgesEnd;
    Clock::time_point nextNudge;
    while (true) {
        std::optional<std::pair<int, int>> size;
        bool input = false;
        {
            std::lock_guard lock(mutex_);
            if (connection->stopRequested) break;
            if (connection->sizePending) {
                connection->sizePending = false;
                size = requestedSize_;
            }
            input = std::exchange(connection->inputPending, false);
        }
        if (size && !sendDesktopSize(client, size->first, size->second)) {
            failure = "The display connection ended";
            break;
        }
        auto now = Clock::now();
        if (input) {
            if (now >= nudgesEnd) nextNudge = now;
            nudgesEnd = now + kNudgeSpan;
        }
        int waitMs = -1;
        if (now < nudgesEnd) {
            if (now >= nextNudge) {
                if (!sendKeyRelease(client, kNudgeKeysym)) {
                    failure = "The display connection ended";
                    break;
                }
                nextNudge = now + kNudgeInterval;
            }
            const auto due = std::min(nextNudge, nudgesEnd) - now;
            waitMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due).count());
        }
        // Bytes libvncclient has already read are handled before waiting on the socket.
        if (client->buffered == 0) {
            std::array<pollfd, 2> watched{pollfd{client->sock, POLLIN, 0},
                                          pollfd{connection->wakeDescriptor, POLLIN, 0}};
            const int ready = ::poll(watched.data(), watched.size(), waitMs);
            if (ready < 0) {
                if (errno == EINTR) continue;
                failure = std::string("Waiting for the display failed: ") + std::strerror(errno);
                break;
            }
            if (watched[1].revents != 0) connection->drainWake();
            if (watched[0].revents == 0) continue;
        }
        if (!HandleRFBServerMessage(client)) {
            if (!stopRequested()) failure = "The display connection ended";
            break;
        }
    }
    finish(client);
}

}  // namespace brennix
