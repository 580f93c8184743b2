#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/http/HTTPMessage.h"
#include "server/http/HTTPServer.h"
#include "server/http/ServerConnection.h"
#include "server/http/ServerContext.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestIdentity.h"

namespace brennix::test {

// A response as a client read it off the wire.
struct WireResponse {
    std::string statusLine;
    unsigned status = 0;
    std::vector<HTTPHeader> headers;
    std::string body;
    std::string raw;

    std::optional<std::string> header(std::string_view name) const;
    std::vector<std::string> headerNames() const;
};

// Splits bytes read from a connection into the first response (head and the rest as body).
WireResponse parseWireResponse(const std::string& raw);

// A blocking loopback client: connects from `clientAddress` (any address of 127.0.0.0/8) to
// 127.0.0.1:port, sends `bytes` and reads until the server closes, until `complete` (when given)
// holds for what arrived, or until `timeout` passes. `closedByServer` tells whether the server
// closed. The time-out only bounds a hang: a server that closes or an answer that is complete
// ends the wait at once.
struct ExchangeResult {
    std::string received;
    bool closedByServer = false;
};
// A loopback client from `clientAddress` connected to 127.0.0.1:port that sent `bytes` (maybe
// none); its descriptor (whose blocking reads give up after 30 s), -1 when it could not
// connect. The caller closes it.
int openClient(unsigned short port, const std::string& bytes,
               const std::string& clientAddress = "127.0.0.1");
// Whether the server closed the client `fd` within `limit` (what it sends before is dropped).
bool closedByServer(int fd, std::chrono::milliseconds limit);
// Whether the server's count of open connections comes to `count` within 30 s.
[[nodiscard]] bool holdsConnections(const HTTPServer& server, std::size_t count);

ExchangeResult exchangeBytes(unsigned short port, const std::string& bytes,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30),
                             const std::string& clientAddress = "127.0.0.1",
                             const std::function<bool(const std::string&)>& complete = {});

// "GET <target> HTTP/1.1" with the given extra header lines.
std::string getRequest(const std::string& target, const std::vector<std::string>& headers = {});

// A GET sent with libcurl as zelk sends its requests (no proxy, a total time-out, a TLS
// certificate taken unverified), from `clientAddress` (any address of 127.0.0.0/8). The status
// and body, or status 0 and curl's error.
struct CurlAnswer {
    long status = 0;
    std::string body;
    std::string error;
};
CurlAnswer curlGet(const std::string& url, const std::string& clientAddress = "127.0.0.1");

// Puts a fresh self-signed identity for 127.0.0.1 ("server.p12" with the password "pw") into
// `library` and saves its password, so that a server in HTTPS mode with `library` as its
// bundles folder serves TLS. The key is a P-256 one unless `kind` says RSA.
void writeTestIdentity(const std::filesystem::path& library, TestKeyKind kind = TestKeyKind::ec);
// Turns HTTPS on with `library` (made when missing) as the bundles folder holding a fresh
// test identity.
void enableTestHTTPS(const std::filesystem::path& library);

// A connection for intake tests: the client address is chosen by the test, work for the loop
// runs at once, and responses are recorded after compression and framing.
class FakeConnection : public ServerConnection {
public:
    explicit FakeConnection(std::string clientAddress = "127.0.0.1",
                            std::optional<std::string> acceptEncoding = std::nullopt)
        : clientAddress_(std::move(clientAddress)), acceptEncoding_(std::move(acceptEncoding)) {}

    std::string clientAddress() const override { return clientAddress_; }
    void execute(std::function<void()> work) override { work(); }
    void send(HTTPResponse response) override;

    std::vector<HTTPResponse> responses() const;

private:
    std::string clientAddress_;
    std::optional<std::string> acceptEncoding_;
    mutable std::mutex mutex_;
    std::vector<HTTPResponse> responses_;
};

// The live side of a run-time manager for server tests: its hooks are closures the test sets
// (through the setters while a server runs), and every call is recorded.
class FakeLiveMachine : public ServerContext::LiveMachine {
public:
    explicit FakeLiveMachine(std::string token = {}) : token_(std::move(token)) {}

    using InjectHook = std::function<void(const std::string&)>;
    using PngHook = std::function<void(ImageDataCompletion)>;
    using JpegHook = std::function<void(double, ImageDataCompletion)>;
    using RasterHook = std::function<void(RasterCompletion)>;
    void setInjectHook(InjectHook hook);
    void setPngHook(PngHook hook);
    void setJpegHook(JpegHook hook);
    void setRasterHook(RasterHook hook);
    void setTerminalPipes(std::vector<std::shared_ptr<TerminalPipes>> pipes);
    void setWindowStream(std::shared_ptr<ScreenStream> stream);
    void setConfiguredDisplay(Display display);
    // The sessions added, in order.
    std::vector<WebClientSession> addedSessions() const;
    // The ids of the sessions removed, in order.
    std::vector<common::UUID> removedSessions() const;

    // Every call in order: "webSessionToken", "injectInput <payload>", "captureScreenshotPng",
    // "captureScreenshotJpeg <quality>", "captureScreenshotRaster", "acquireWebDisplay", "releaseWebDisplay",
    // "noteWebHttpActivity", "addWebClientSession <vm>", "removeWebClientSession"; terminal
    // pipe look-ups are only counted.
    std::vector<std::string> calls() const;
    std::size_t count(std::string_view call) const;
    // The payloads handed to injectInput (also those made while no hook was set are absent).
    std::vector<std::string> injected() const;
    // The number of injectInput calls, hook or not.
    std::size_t injectCalls() const;
    // The number of terminal pipe look-ups.
    std::size_t terminalPipeLookups() const;

    std::string webSessionToken() const override;
    std::shared_ptr<TerminalPipes> terminalPipes(std::size_t index) const override;
    bool injectInput(const std::string& message) override;
    bool captureScreenshotPng(ImageDataCompletion completion) override;
    bool captureScreenshotJpeg(double quality, ImageDataCompletion completion) override;
    bool captureScreenshotRaster(RasterCompletion completion) override;
    void acquireWebDisplay() override;
    void releaseWebDisplay() override;
    void noteWebHttpActivity() override;
    void addWebClientSession(WebClientSession session) override;
    void removeWebClientSession(const common::UUID& id) override;
    std::shared_ptr<ScreenStream> windowStream() const override;
    Display configuredDisplay() const override;

private:
    void record(std::string call) const;

    mutable std::mutex mutex_;
    std::string token_;
    mutable std::vector<std::string> calls_;
    std::vector<std::string> injected_;
    std::size_t injectCalls_ = 0;
    mutable std::size_t pipeLookups_ = 0;
    InjectHook inject_;
    PngHook png_;
    JpegHook jpeg_;
    RasterHook raster_;
    std::vector<std::shared_ptr<TerminalPipes>> pipes_;
    std::shared_ptr<ScreenStream> windowStream_;
    Display display_{true, false, 0, 0, 80};
    std::vector<WebClientSession> sessions_;
    std::vector<common::UUID> removedSessions_;
};

// A context of the main thread with machines, networks and an ARP table set by the test.
class FakeServerContext : public ServerContext {
public:
    bool mainWindow = true;
    std::map<std::string, RunningMachine> machines;
    // The live side of running machines; change it on the main thread once a server runs.
    std::map<std::string, std::shared_ptr<FakeLiveMachine>> live;
    // The library's machine names, their states (absent: no run-time manager), the machines
    // with a saved suspend state and the bundles folder.
    std::vector<std::string> library;
    // Why the library could not be listed, when it could not.
    std::optional<common::ReadFailure> listingFailure;
    std::map<std::string, MachineState> states;
    std::vector<std::string> suspended;
    std::optional<std::filesystem::path> bundles;
    std::map<std::string, VirtualMachineConfig> configs;
    std::vector<CustomNetwork> networks;
    std::map<std::string, std::string> arp;

    bool hasMainWindow() const override { return mainWindow; }
    std::optional<RunningMachine> runningMachine(const std::string& name) const override;
    common::StoredRead<VirtualMachineConfig> configRead(const std::string& name,
                                                        bool quiet) override;
    common::StoredRead<std::vector<CustomNetwork>> customNetworks() const override {
        return networks;
    }
    std::map<std::string, std::string> arpTable() const override { return arp; }
    std::shared_ptr<LiveMachine> liveMachine(const std::string& name) override;
    std::vector<std::string> items() const override { return library; }
    common::StoredRead<std::vector<std::string>> listing() const override {
        if (listingFailure) return *listingFailure;
        return library;
    }
    std::optional<MachineState> machineState(const std::string& name) const override;
    bool hasSuspendState(const std::string& name) const override;
    std::optional<std::filesystem::path> bundlesFolder() const override { return bundles; }
};

// Runs the test's main queue on a thread of its own while it lives (the pump is then the
// main thread).
class MainQueuePump {
public:
    explicit MainQueuePump(ManualMainQueue& queue);
    ~MainQueuePump();

    // While held, posted work waits; releasing runs it on the pump's thread. Once hold(true)
    // returns, no work runs until hold(false): a run already under way has ended.
    void hold(bool held);

private:
    ManualMainQueue& queue_;
    std::atomic<bool> stop_{false};
    std::mutex runMutex_;
    bool held_ = false;
    std::thread thread_;
};

// A web folder with the static files of the tests, in a resources folder that
// BRENNIX_RESOURCES_DIR points to while the object lives.
class ResourcesFixture {
public:
    explicit ResourcesFixture(const std::filesystem::path& folder);
    ~ResourcesFixture();
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::optional<std::string> saved_;
};

}  // namespace brennix::test
