#include "HTTPTestSupport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/GroupUserDefaultManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "server/http/CertificateManager.h"
#include "server/http/ResponseCompressor.h"
#include "support/TestIdentity.h"

namespace brennix::test {

// Returns the first header whose name matches without regard to case. For a repeated header, walk
// the headers field instead, since later values are not reported here.
std::optional<std::string> WireResponse::header(std::string_view name) const {
    for (const auto& entry : headers) {
        if (equalsIgnoringCase(entry.name, name)) return entry.value;
    }
    return std::nullopt;
}

// Keeps wire order, the sender's spelling and duplicates, so a test can check exactly what was
// sent.
std::vector<std::string> WireResponse::headerNames() const {
    std::vector<std::string> names;
    for (const auto& entry : headers) names.push_back(entry.name);
    return names;
}

// Splits the text at the first blank line into head and body. The body is taken as it stands:
// chunked or compressed data is not decoded.
WireResponse parseWireResponse(const std::string& raw) {
    WireResponse response;
    response.raw = raw;
    std::string text = raw;
    // An interim "100 Continue" answer comes first when the client asked for it.
    if (text.starts_with("HTTP/1.1 100")) {
        auto end = text.find("\r\n\r\n");
        if (end != std::string::npos) text = text.substr(end + 4);
    }
    auto headEnd = text.find("\r\n\r\n");
    // Without a blank line the head is incomplete, so nothing but raw is filled in.
    if (headEnd == std::string::npos) return response;
    std::string head = text.substr(0, headEnd);
    response.body = text.substr(headEnd + 4);
    // The head no longer has its final line break, so a response without headers gives npos here.
    // The status line is then the whole head and the header loop does not run.
    std::size_t lineEnd = head.find("\r\n");
    response.statusLine = head.substr(0, lineEnd);
    // "HTTP/1.x NNN": anything else (another kind of server on the port) leaves the status 0.
    const std::string& line = response.statusLine;
    // In "HTTP/1.1 404 Not Found" index 8 is the space and 9 to 11 are the digits, giving 4*100 +
    // 0*10 + 4 = 404. Twelve characters is the shortest valid line, one without a reason phrase,
    // and a fourth digit at index 12 is refused.
    if (line.size() >= 12 && line.starts_with("HTTP/1.") && line[8] == ' ' &&
        std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) &&
        (line.size() == 12 || line[12] == ' ')) {
        response.status = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 +
                                                (line[11] - '0'));
    }
    while (lineEnd != std::string::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line =
            head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        // Splits at the first ": ", so a later one stays in the value. A line without that
        // separator is skipped.
        auto colon = line.find(": ");
        if (colon != std::string::npos) {
            response.headers.push_back({line.substr(0, colon), line.substr(colon + 2)});
        }
    }
    return response;
}

// Connects to the loopback port from the given local address and sends all the bytes before
// returning. The caller owns the returned descriptor and must close it; -1 means the bind or the
// connect failed and nothing is left open.
int openClient(unsigned short port, const std::string& bytes, const std::string& clientAddress) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds a hang of a blocking read only.
    const timeval bound{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in local{};
    // The port stays zero, so the system picks a free one. Binding the address lets a test appear
    // as a different loopback client, such as 127.0.0.2.
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, clientAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    std::size_t sent = 0;
    // send may take just part of the data, hence the loop. If the server closes early the loop
    // stops, yet the descriptor is still returned so that an answer already sent can be read.
    // MSG_NOSIGNAL keeps such a close from killing the test process with SIGPIPE.
    while (sent < bytes.size()) {
        auto written = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (written <= 0) break;
        sent += static_cast<std::size_t>(written);
    }
    return fd;
}

// Waits for the server to end the connection, throwing away data that arrives meanwhile. The
// descriptor stays open and remains the caller's to close.
bool closedByServer(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        // A negative timeout would make poll wait forever, so a passed deadline is clamped to
        // zero, which still checks once for a close that has already happened.
        if (::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
            return false;
        }
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Zero is an orderly close, and an error such as a reset counts as closed too. EAGAIN and
        // EINTR say nothing about the peer, so the loop polls again.
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// The server updates its count on its own schedule, so this polls until the count is exactly the
// wanted one. Having more connections than asked for also counts as not there yet.
bool holdsConnections(const HTTPServer& server, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server.openConnections() != count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Sends the bytes and collects the answer until the server closes, the predicate accepts what has
// arrived, or the time runs out. On a connection that is kept alive, pass a predicate, or the call
// lasts for the whole timeout. A failed connect yields a default result.
ExchangeResult exchangeBytes(unsigned short port, const std::string& bytes,
                             std::chrono::milliseconds timeout, const std::string& clientAddress,
                             const std::function<bool(const std::string&)>& complete) {
    ExchangeResult result;
    const int fd = openClient(port, bytes, clientAddress);
    if (fd < 0) return result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[16384];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left already counts as expired.
        if (left.count() <= 0) break;
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
        auto count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            result.closedByServer = true;
            break;
        }
        result.received.append(buffer, static_cast<std::size_t>(count));
        // The predicate sees everything received so far, not just the latest piece, because a
        // response may be split across reads at any point.
        if (complete && complete(result.received)) break;
    }
    ::close(fd);
    return result;
}

// Headers are complete "Name: value" strings without line breaks. With an empty list the request
// ends right after the Host line with the blank line that closes the head.
std::string getRequest(const std::string& target, const std::vector<std::string>& headers) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& header : headers) request += header + "\r\n";
    return request + "\r\n";
}

// Fetches a URL with a real client, which covers TLS and response decoding that the raw socket
// helpers do not. A transfer failure is reported in error; an HTTP status such as 404 is a
// successful transfer and lands in status.
CurlAnswer curlGet(const std::string& url, const std::string& clientAddress) {
    CurlAnswer answer;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) {
        answer.error = "no curl handle";
        return answer;
    }
    CURL* curl = handle.get();
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Ignores proxies set in the environment, which would otherwise take the request away from the
    // local server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30'000L);
    // The "host!" prefix makes curl read the value as an address instead of an interface name.
    // curl copies the string, so the temporary may go away.
    curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + clientAddress).c_str());
    // With both checks off, the handshake does not depend on who issued the server's certificate
    // or which name it carries.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t size, std::size_t count, void* body) {
            static_cast<std::string*>(body)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        // curl may leave the buffer empty for some failures; the general text for the code is used
        // then.
        answer.error = error[0] != '\0' ? error : curl_easy_strerror(code);
        return answer;
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

// Compression comes before framing, so that framing works on the body that would really be sent.
// Both run outside the lock, which covers just the append.
void FakeConnection::send(HTTPResponse response) {
    ResponseCompressor::apply(response, acceptEncoding_);
    frameResponse(response);
    std::lock_guard lock(mutex_);
    responses_.push_back(std::move(response));
}

// Returns a copy made under the lock, so a test can inspect it while further responses arrive.
std::vector<HTTPResponse> FakeConnection::responses() const {
    std::lock_guard lock(mutex_);
    return responses_;
}

std::optional<ServerContext::RunningMachine> FakeServerContext::runningMachine(
    const std::string& name) const {
    auto found = machines.find(name);
    if (found == machines.end()) return std::nullopt;
    return found->second;
}

// An unknown name is answered as a read failure with the reason missing, not as an empty
// configuration. The flag has no effect here.
common::StoredRead<VirtualMachineConfig> FakeServerContext::configRead(const std::string& name,
                                                                      bool) {
    auto found = configs.find(name);
    if (found == configs.end()) {
        return common::ReadFailure{name, common::ReadFailureReason::missing, "no such machine"};
    }
    return found->second;
}

// Takes mutex_ itself, so the methods below call it before locking or after their locked block has
// ended.
void FakeLiveMachine::record(std::string call) const {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

void FakeLiveMachine::setInjectHook(InjectHook hook) {
    std::lock_guard lock(mutex_);
    inject_ = std::move(hook);
}

void FakeLiveMachine::setPngHook(PngHook hook) {
    std::lock_guard lock(mutex_);
    png_ = std::move(hook);
}

void FakeLiveMachine::setJpegHook(JpegHook hook) {
    std::lock_guard lock(mutex_);
    jpeg_ = std::move(hook);
}

void FakeLiveMachine::setRasterHook(RasterHook hook) {
    std::lock_guard lock(mutex_);
    raster_ = std::move(hook);
}

void FakeLiveMachine::setTerminalPipes(std::vector<std::shared_ptr<TerminalPipes>> pipes) {
    std::lock_guard lock(mutex_);
    pipes_ = std::move(pipes);
}

std::vector<std::string> FakeLiveMachine::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Compares whole entries. Calls logged with an argument must be given in full: "injectInput" alone
// does not match "injectInput hello", for which injectCalls gives the total.
std::size_t FakeLiveMachine::count(std::string_view call) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

std::vector<std::string> FakeLiveMachine::injected() const {
    std::lock_guard lock(mutex_);
    return injected_;
}

std::size_t FakeLiveMachine::injectCalls() const {
    std::lock_guard lock(mutex_);
    return injectCalls_;
}

std::string FakeLiveMachine::webSessionToken() const {
    record("webSessionToken");
    std::lock_guard lock(mutex_);
    return token_;
}

std::size_t FakeLiveMachine::terminalPipeLookups() const {
    std::lock_guard lock(mutex_);
    return pipeLookups_;
}

// Counts the lookup even when the index is out of range and the result is null.
std::shared_ptr<TerminalPipes> FakeLiveMachine::terminalPipes(std::size_t index) const {
    std::lock_guard lock(mutex_);
    ++pipeLookups_;
    return index < pipes_.size() ? pipes_[index] : nullptr;
}

// Without a hook the message is refused, yet the attempt is still counted and logged; injected_
// receives accepted messages alone.
bool FakeLiveMachine::injectInput(const std::string& message) {
    InjectHook hook;
    {
        std::lock_guard lock(mutex_);
        ++injectCalls_;
        // The hook is copied under the lock and run after it is released, so it can call back into
        // this object or block without holding up other callers.
        hook = inject_;
        if (hook) injected_.push_back(message);
    }
    record("injectInput " + message);
    if (!hook) return false;
    hook(message);
    return true;
}

// The three capture methods share one pattern: without a hook they return false, log nothing and
// drop the completion uncalled. With a hook, the hook takes over the completion and decides when
// to call it.
bool FakeLiveMachine::captureScreenshotPng(ImageDataCompletion completion) {
    PngHook hook;
    {
        std::lock_guard lock(mutex_);
        hook = png_;
    }
    if (!hook) return false;
    record("captureScreenshotPng");
    hook(std::move(completion));
    return true;
}

bool FakeLiveMachine::captureScreenshotJpeg(double quality, ImageDataCompletion completion) {
    JpegHook hook;
    {
        std::lock_guard lock(mutex_);
        hook = jpeg_;
    }
    if (!hook) return false;
    std::ostringstream text;
    // Default stream formatting shapes the log entry: quality 0.8 gives "captureScreenshotJpeg
    // 0.8", while 1.0 gives "captureScreenshotJpeg 1".
    text << "captureScreenshotJpeg " << quality;
    record(text.str());
    hook(quality, std::move(completion));
    return true;
}

bool FakeLiveMachine::captureScreenshotRaster(RasterCompletion completion) {
    RasterHook hook;
    {
        std::lock_guard lock(mutex_);
        hook = raster_;
    }
    if (!hook) return false;
    record("captureScreenshotRaster");
    hook(std::move(completion));
    return true;
}

void FakeLiveMachine::acquireWebDisplay() { record("acquireWebDisplay"); }
void FakeLiveMachine::releaseWebDisplay() { record("releaseWebDisplay"); }
void FakeLiveMachine::noteWebHttpActivity() { record("noteWebHttpActivity"); }
void FakeLiveMachine::addWebClientSession(WebClientSession session) {
    // The name is read before the session is moved into the list below.
    record("addWebClientSession " + session.vmName);
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session));
}

std::vector<WebClientSession> FakeLiveMachine::addedSessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

void FakeLiveMachine::setWindowStream(std::shared_ptr<ScreenStream> stream) {
    std::lock_guard lock(mutex_);
    windowStream_ = std::move(stream);
}

std::shared_ptr<ScreenStream> FakeLiveMachine::windowStream() const {
    std::lock_guard lock(mutex_);
    return windowStream_;
}

void FakeLiveMachine::setConfiguredDisplay(Display display) {
    std::lock_guard lock(mutex_);
    display_ = display;
}

Display FakeLiveMachine::configuredDisplay() const {
    std::lock_guard lock(mutex_);
    return display_;
}
void FakeLiveMachine::removeWebClientSession(const common::UUID& id) {
    record("removeWebClientSession");
    std::lock_guard lock(mutex_);
    removedSessions_.push_back(id);
}

std::vector<common::UUID> FakeLiveMachine::removedSessions() const {
    std::lock_guard lock(mutex_);
    return removedSessions_;
}

// Shares ownership of the stored machine, so the test and the server act on the same object; an
// unknown name gives null.
std::shared_ptr<ServerContext::LiveMachine> FakeServerContext::liveMachine(
    const std::string& name) {
    auto found = live.find(name);
    if (found == live.end()) return nullptr;
    return found->second;
}

std::optional<MachineState> FakeServerContext::machineState(const std::string& name) const {
    auto found = states.find(name);
    if (found == states.end()) return std::nullopt;
    return found->second;
}

bool FakeServerContext::hasSuspendState(const std::string& name) const {
    return std::find(suspended.begin(), suspended.end(), name) != suspended.end();
}

MainQueuePump::MainQueuePump(ManualMainQueue& queue) : queue_(queue) {
    // The thread starts in the constructor body, after the members it reads have been initialized.
    thread_ = std::thread([this] {
        while (!stop_) {
            {
                // Held for the whole batch, so hold cannot change the flag while tasks are
                // running.
                std::lock_guard lock(runMutex_);
                if (!held_) queue_.runPending();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Runs what is still queued once stopping is requested, even while held, so that work
        // waiting on the queue is not left behind.
        queue_.runPending();
    });
}

// Once hold(true) returns, no batch is running and none starts until hold(false) or destruction.
// Do not call it from a queued task, which runs with runMutex_ already taken.
void MainQueuePump::hold(bool held) {
    std::lock_guard lock(runMutex_);
    held_ = held;
}

// Joining waits for the final drain, so the queue, kept by reference, must outlive the pump.
MainQueuePump::~MainQueuePump() {
    stop_ = true;
    thread_.join();
}

ResourcesFixture::ResourcesFixture(const std::filesystem::path& folder) : folder_(folder) {
    // Saved before the variable is overwritten; an unset variable leaves saved_ empty, which tells
    // the destructor to unset it again.
    if (const char* value = std::getenv("BRENNIX_RESOURCES_DIR")) saved_ = value;
    std::filesystem::create_directories(folder_ / "web");
    auto write = [this](const std::string& name, const std::string& text) {
        std::ofstream(folder_ / "web" / name, std::ios::binary) << text;
    };
    write("app.js", "console.log('app');");
    write("site.css", "body { margin: 0; }");
    // The explicit length is 18: 8 signature bytes plus the 10 of "logo-bytes".
    write("logo.png", std::string("\x89PNG\r\n\x1a\nlogo-bytes", 18));
    write("app.min.js", "min");
    write("f.woff2", "wOF2font");
    std::ofstream(folder_ / "settings.json") << "{}";
    // Set last, when the files are already written and closed. Changing the environment is not
    // thread-safe, so create the fixture before starting threads that read it.
    setenv("BRENNIX_RESOURCES_DIR", folder_.c_str(), 1);
}

ResourcesFixture::~ResourcesFixture() {
    if (saved_) {
        setenv("BRENNIX_RESOURCES_DIR", saved_->c_str(), 1);
    } else {
        unsetenv("BRENNIX_RESOURCES_DIR");
    }
}

// The file and the saved password must agree, or the identity cannot be opened. The library folder
// has to exist already.
void writeTestIdentity(const std::filesystem::path& library, TestKeyKind kind) {
    std::ofstream(library / "server.p12", std::ios::binary) << makeTestIdentity("pw", kind);
    CertificateManager::shared().savePassword("pw");
}

// Creates the folder first, since the bookmark is made for it. If either setting cannot be stored
// it throws before writing the identity, so a test does not go on without HTTPS.
void enableTestHTTPS(const std::filesystem::path& library) {
    std::filesystem::create_directories(library);
    if (!UserDefaultManager::shared()
             .set("bundlesFolder", SecurityBookmarks::makeBookmark(library))
             .success ||
        !common::GroupUserDefaultManager::shared().setHttpsEnabled(true).success) {
        throw std::runtime_error("cannot turn HTTPS on for the test server");
    }
    writeTestIdentity(library);
}

}  // namespace brennix::test
