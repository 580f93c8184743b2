#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/ScopedToken.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/tokens/model/TokenTexts.h"

namespace brennix {

// Extended permissions by name in failures.
inline void PrintTo(const ScopedToken::ExtendedPermissions& rights, std::ostream* out) {
    *out << "{templates " << rights.templates << ", networks " << rights.networks << ", images "
         << rights.images << "}";
}

}  // namespace brennix

namespace brennix::test {

// Delayed tasks held until the test lets them run, in the order they were scheduled.
struct ManualScheduler {
    struct Task {
        std::chrono::milliseconds delay;
        QPointer<QObject> context;
        std::function<void()> run;
    };
    std::vector<Task> tasks;

    DelayScheduler scheduler() {
        return [this](std::chrono::milliseconds delay, QObject* context, std::function<void()> run) {
            tasks.push_back({delay, context, std::move(run)});
        };
    }
    // Runs the first waiting task (when its context still exists); false when none waits.
    bool runNext() {
        if (tasks.empty()) return false;
        Task task = std::move(tasks.front());
        tasks.erase(tasks.begin());
        if (task.context) task.run();
        return true;
    }
    // Runs the waiting tasks and those they post, up to a bound far beyond what any window
    // posts: tasks that keep posting more never end the run, and fail the test instead.
    void runAll() {
        constexpr int kBound = 100000;
        for (int run = 0; run < kBound; ++run) {
            if (!runNext()) return;
        }
        ADD_FAILURE() << "tasks still waiting after " << kBound
                      << " were run: a task keeps posting another";
    }
};

// A library with the machines "web", "db" and "api", a window context with recording
// services (their clock fixed) and the settings store of a fresh home.
class TokensFixture : public CoreTestEnvironment {
protected:
    using TimePoint = std::chrono::system_clock::time_point;

    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        storeBundlesFolder(bundles.path());
        for (const char* name : {"web", "db", "api"}) {
            writeMachineConfig(bundles.path() / (std::string(name) + ".zelk"), name, {});
        }
        library = std::make_unique<BrennixManager>();
        library->setMachineBuilder(
            [](BrennixManager&, const std::string&, const VirtualMachineConfig&, OperationSource) {
                return std::make_shared<StateHandle>();
            });
        ui = std::make_unique<TestUiContext>(*library, router);
        sessions = std::make_unique<SessionManager>(mainQueue, AccessClock::system());
    }

    void TearDown() override {
        deleteUiTopLevelWindows();
        QCoreApplication::processEvents();
        sessions.reset();
        ui.reset();
        library.reset();
        CoreTestEnvironment::TearDown();
    }

    TimePoint now() const { return ui->services.fixedNow; }
    UserDefaultManager& store() { return UserDefaultManager::shared(); }

    static ScopedToken token(const std::string& id, const std::string& label,
                             std::vector<std::string> vmNames = {"*"},
                             ScopedToken::Scope scope = ScopedToken::Scope::operator_) {
        ScopedToken result;
        result.tokenId = id;
        result.secret = "SECRET-" + id;
        result.label = label;
        result.vmNames = std::move(vmNames);
        result.scope = scope;
        result.createdAt = TimePoint(std::chrono::seconds(1'690'000'000));
        return result;
    }

    void storeTokens(const std::vector<ScopedToken>& tokens) {
        ASSERT_TRUE(store().setScopedTokens(tokens).success);
    }

    std::vector<std::string> storedIds() {
        std::vector<std::string> ids;
        for (const auto& stored : store().scopedTokens()) ids.push_back(stored.tokenId);
        return ids;
    }

    // Makes the stored token list undecodable: the store then refuses every change of it.
    void breakStoredTokens() {
        ASSERT_TRUE(store().set(UserDefaultManager::kScopedTokensKey, std::string("not a list")).success);
        ASSERT_FALSE(store().scopedTokensReadable());
    }

    TemporaryDirectory bundles;
    WindowRouter router;
    std::unique_ptr<BrennixManager> library;
    std::unique_ptr<TestUiContext> ui;
    std::unique_ptr<SessionManager> sessions;
    ManualScheduler timers;
};

}  // namespace brennix::test
