#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/MainQueue.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"

namespace brennix::bench {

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

inline constexpr std::string_view kBody = R"({"result":"success","vms":[]})";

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

}  // namespace brennix::bench
