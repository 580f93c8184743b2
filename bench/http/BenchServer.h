#pragma once

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/GroupUserDefaultManager.h"
#include "common/UUID.h"
#include "core/MainQueue.h"
#include "core/ScopedToken.h"
#include "core/SecurityBookmarks.h"
#include "core/SharedInstance.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "server/access/AuthenticationServices.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"
#include "server/http/ServerContext.h"
#include "server/routes/RouteDispatch.h"
#include "server/routes/RouteTable.h"
#include "server/routes/VMInfoRoutes.h"
#include "support/LibraryMainView.h"

namespace brennix::bench {

// SIGINT and SIGTERM blocked for the calling thread and every thread it starts afterwards, so
// that waitForStopSignal() receives them; call it before any thread starts.
inline sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

inline void waitForStopSignal(const sigset_t& signals) {
    int received = 0;
    sigwait(&signals, &received);
}

// A main queue drained by one dedicated thread, as the application's event loop would. Delayed
// work runs once due; what is still waiting when the queue stops is dropped.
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
        bool wasEmpty = false;
        {
            std::lock_guard lock(mutex_);
            wasEmpty = work_.empty();
            work_.push_back(std::move(work));
        }
        // The thread sleeps only while nothing is waiting, as the application's queue wakes
        // its event loop once per burst.
        if (wasEmpty) wake_.notify_one();
    }
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
        }
        wake_.notify_one();
    }
    bool isMainThread() const override { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            const auto due = [this] {
                return !delayed_.empty() &&
                       delayed_.begin()->first <= std::chrono::steady_clock::now();
            };
            const auto ready = [&] { return stop_ || !work_.empty() || due(); };
            if (delayed_.empty()) {
                wake_.wait(lock, ready);
            } else {
                wake_.wait_until(lock, delayed_.begin()->first, ready);
            }
            if (stop_ && work_.empty()) return;
            // Everything waiting is taken at once, as the application's queue drains it, so
            // the posting threads meet the lock once per batch rather than once per item.
            std::deque<std::function<void()>> batch;
            if (!work_.empty()) {
                batch.swap(work_);
            } else if (due()) {
                batch.push_back(std::move(delayed_.begin()->second));
                delayed_.erase(delayed_.begin());
            } else {
                continue;
            }
            lock.unlock();
            for (auto& work : batch) work();
            batch.clear();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> delayed_;
    bool stop_ = false;
    std::thread thread_;
};

// HOME and the XDG folders pointed at a fresh temporary folder for the life of the benchmark,
// so that the settings it reads and writes (the master token among them) are its own. Made
// before anything reads a setting.
class TemporarySettingsHome {
public:
    TemporarySettingsHome() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brennix-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a settings home");
        path_ = pattern;
        ::setenv("HOME", path_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path_ / ".local" / "share").c_str(), 1);
        resetSharedInstances();
    }
    ~TemporarySettingsHome() {
        resetSharedInstances();
        std::error_code ignored;
        if (!kept_) std::filesystem::remove_all(path_, ignored);
    }
    TemporarySettingsHome(const TemporarySettingsHome&) = delete;
    TemporarySettingsHome& operator=(const TemporarySettingsHome&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Leaves the home on disk when this goes, for a look afterwards.
    void keep() { kept_ = true; }

private:
    std::filesystem::path path_;
    bool kept_ = false;
};

inline constexpr std::string_view kBody = R"({"result":"success","vms":[]})";

// The server as the application wires it, down to what a request meets: the real
// authentication (master token, scoped tokens, dashboard sessions), the route table and its
// dispatcher, and the real "/vm/list" over an empty library behind a main window, which answers
// the fixed body. Requests carry the master token, or one of `scopedTokens` stored
// operator tokens over every machine, in "X-Auth-Token".
struct BenchServer {
    TemporarySettingsHome home;
    ThreadMainQueue queue;
    SessionManager sessions{queue, AccessClock::system()};
    std::string masterToken;
    // The secret of the last stored scoped token; empty without scoped tokens.
    std::string scopedSecret;
    std::unique_ptr<BrennixManager> library;
    std::unique_ptr<test::LibraryMainView> view;
    std::unique_ptr<HTTPServer> server;

    explicit BenchServer(int scopedTokens = 0) {
        MainQueue::install(&queue);
        masterToken = common::GroupUserDefaultManager::shared().cliToken();
        if (scopedTokens > 0) storeScopedTokens(scopedTokens);
        const auto bundles = home.path() / "bundles";
        std::filesystem::create_directories(bundles);
        UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                         SecurityBookmarks::makeBookmark(bundles));
        library = std::make_unique<BrennixManager>();
        view = std::make_unique<test::LibraryMainView>(*library);
        DockMenu::shared().setMainView(view.get());
        auto context = std::make_shared<NoMainWindowServerContext>();
        ServerHooks hooks;
        installAuthentication(
            hooks, makeAuthenticationServices(AccessClock::system(), sessions,
                                              [context] { return context->items(); }));
        auto routes = std::make_shared<RouteTable>();
        registerVMInfoRoutes(*routes);
        installRouteDispatcher(hooks, routes, context);
        server = std::make_unique<HTTPServer>(hooks, context);
        server->start(0);
        server->waitForControlQueue();
    }
    void storeScopedTokens(int count) {
        std::vector<ScopedToken> tokens;
        for (int index = 0; index < count; ++index) {
            ScopedToken token;
            token.tokenId = common::UUID::random().toString();
            token.secret = common::UUID::random().toString();
            token.label = "bench " + std::to_string(index);
            token.vmNames = {"*"};
            token.createdAt = std::chrono::system_clock::now();
            tokens.push_back(std::move(token));
        }
        scopedSecret = tokens.back().secret;
        if (!UserDefaultManager::shared().setScopedTokens(tokens).success) {
            throw std::runtime_error("cannot store the scoped tokens");
        }
    }

    ~BenchServer() {
        server.reset();
        DockMenu::shared().clearMainView(view.get());
        view.reset();
        library.reset();
        // The settings may still post to the queue while they stop.
        resetSharedInstances();
        MainQueue::install(nullptr);
    }
};

}  // namespace brennix::bench
