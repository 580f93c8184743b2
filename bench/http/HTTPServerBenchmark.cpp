#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/MainQueue.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"

namespace {

using namespace brennix;

// A main queue drained by one dedicated thread, as the application's event loop would.
class ThreadMainQueue : public MainQueue {
public:
    ThreadMainQueue() : thread_([this] { run(); }) {}
    ~ThreadMainQueue() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            work_.push_back(std::move(work));
        }
        wake_.notify_one();
    }
    void postAfter(std::chrono::milliseconds, std::function<void()> work) override {
        post(std::move(work));
    }
    bool isMainThread() const override { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stop_ || !work_.empty(); });
            if (stop_ && work_.empty()) return;
            auto work = std::move(work_.front());
            work_.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stop_ = false;
    std::thread thread_;
};

constexpr std::string_view kBody = R"({"result":"success","vms":[]})";

struct BenchServer {
    ThreadMainQueue queue;
    std::unique_ptr<HTTPServer> server;

    BenchServer() {
        MainQueue::install(&queue);
        ServerHooks hooks;
        hooks.authenticate = [](RequestHandler&, const ServerHooks::AuthenticationRequest&) {
            return std::optional<std::string>("bench");
        };
        hooks.dispatchRoute = [](const ServerHooks::RouteRequest& request) {
            RequestHandler::writeTextResponse("application/json", request.connection, request.head,
                                              200, kBody);
        };
        server = std::make_unique<HTTPServer>(hooks, nullptr);
        server->start(0);
        server->waitForControlQueue();
    }
    ~BenchServer() {
        server.reset();
        MainQueue::install(nullptr);
    }
};

BenchServer& benchServer() {
    static BenchServer instance;
    return instance;
}

bool fetchList(unsigned short port) {
    static const std::string request =
        "GET /vm/list HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: bench\r\n\r\n";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(request.size());
    std::string received;
    char buffer[4096];
    while (ok) {
        auto count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        received.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return received.starts_with("HTTP/1.1 200") && received.ends_with(kBody);
}

// One request per iteration, each on its own connection as the server closes after its answer.
void BM_SmallJSONAnswer(benchmark::State& state) {
    unsigned short port = benchServer().server->boundPort();
    std::size_t failures = 0;
    for (auto _ : state) {
        if (!fetchList(port)) ++failures;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_SmallJSONAnswer)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

}  // namespace
