#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "GuestRouteSession.h"
#include "common/AtomicFile.h"
#include "core/BundleLayout.h"
#include "core/LogEntry.h"
#include "model/VirtualMachineConfig.h"
#include "support/CurlQuery.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// A machine made over the routes, as a client makes one, boots the test guest's kernel through
// the real brennix: quick-create, a file serial port, then the guest's boot files put into its
// bundle while the application is down; start, the guest's console in the serial file, stop.
class GuestRoutesProcessTest : public GuestRouteProcessTest {
protected:
    static constexpr const char* kGuest = "guest";

    // Starts the guest over the routes and waits until it has booted and runs.
    void startGuest() {
        const int before = session_->markerCount(kGuest);
        EXPECT_EQ(session_->request(std::string("/vm/start?name=") + kGuest).json,
                  GuestRouteSession::success(std::string("Started ") + kGuest));
        ASSERT_TRUE(session_->waitForMarker(kGuest, before, 120s));
        ASSERT_TRUE(session_->waitForState(kGuest, "running", 30s));
    }
};

TEST_F(GuestRoutesProcessTest, QuickCreatedMachineBootsTheGuestKernelAndStops) {
    if (!guest_) return;
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";
    ASSERT_TRUE(session_->createTestGuest(kGuest, *guest_));
    session_->bootAndStop(kGuest);
    EXPECT_EQ(fixture_->stop(), 0);
}

TEST_F(GuestRoutesProcessTest, SIGTERMSuspendsAMachineThatSaysDoNothingAndExits) {
    if (!guest_) return;
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";
    ASSERT_TRUE(session_->createTestGuest(kGuest, *guest_));
    const auto bundle = fixture_->bundle(kGuest);
    // The machine as quick-create made it: "Do Nothing", and the clipboard shared.
    const auto config =
        nlohmann::json::parse(test::fileText(bundle / "config.json").value_or("{}"));
    ASSERT_EQ(config.value("startupShutdown", nlohmann::json::object())
                  .value("shutdownBehavior", ""),
              "Do Nothing");
    ASSERT_TRUE(VirtualMachineConfig::fromJSONText(config.dump()).security.clipboard);
    const std::string name = kGuest;
    startGuest();
    if (HasFatalFailure()) return;
    const int booted = session_->markerCount(name);

    // The system's stop: not refused, and not left to a SIGKILL; the machine is suspended.
    EXPECT_EQ(fixture_->stop(), 0);
    ASSERT_TRUE(std::filesystem::exists(suspendStatePath(bundle)));

    // The next run takes the guest up where it was, without booting it.
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";
    EXPECT_TRUE(session_->waitForState(name, "suspended", 30s));
    EXPECT_EQ(session_->request("/vm/resume?name=" + name).json,
              GuestRouteSession::success("Resumed " + name));
    EXPECT_TRUE(session_->waitForState(name, "running", 120s));
    EXPECT_FALSE(std::filesystem::exists(suspendStatePath(bundle)));
    // The run came from the saved state: the machine's log has it resumed, where a new boot
    // would say started (and print its ready line only later).
    EXPECT_TRUE(session_->waitFor(
        "/vm/logs?name=" + name,
        [](const GuestRouteSession::Reply& reply) {
            return reply.body.find("Virtual Machine resumed successfully") != std::string::npos;
        },
        30s))
        << "the machine was not resumed from its saved state";
    EXPECT_EQ(session_->markerCount(name), booted) << "the guest booted again";
    EXPECT_TRUE(fixture_->stopMachine(name, 60s));
    EXPECT_EQ(fixture_->stop(), 0);
}

// A suspend over REST is answered once it has ended: a failure is the answer, and the machine
// goes on running; a suspend that works answers "Suspended" with the state in the bundle.
TEST_F(GuestRoutesProcessTest, ASuspendAnswersHowItEnded) {
    if (!guest_) return;
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";
    ASSERT_TRUE(session_->createTestGuest(kGuest, *guest_));
    const std::string name = kGuest;
    const auto bundle = fixture_->bundle(kGuest);
    startGuest();
    if (HasFatalFailure()) return;

    // A folder where the save puts its temporary file makes the save fail.
    const auto temporary = suspendStatePath(bundle).string() + ".tmp";
    std::filesystem::create_directory(temporary);
    const auto failed = session_->request("/vm/suspend?name=" + name);
    EXPECT_EQ(failed.json,
              GuestRouteSession::error(
                  "Failed to suspend VM: could not remove the stale saved state: Is a directory"));
    EXPECT_EQ(session_->request("/vm/status?name=" + name).json,
              nlohmann::json({{"result", "success"}, {"state", "running"}}));
    std::filesystem::remove(temporary);

    EXPECT_EQ(session_->request("/vm/suspend?name=" + name).json,
              GuestRouteSession::success("Suspended " + name));
    EXPECT_TRUE(std::filesystem::exists(suspendStatePath(bundle)));
    EXPECT_EQ(session_->request("/vm/status?name=" + name).json,
              nlohmann::json({{"result", "success"}, {"state", "suspended"}}));
    EXPECT_EQ(fixture_->stop(), 0);
}

// A start over REST is answered once it has ended: a configuration that loads but names a
// missing kernel is answered with the error the machine's log gets, whole, naming the kernel
// as configured; the guest's start
// answers "Started" once QEMU runs.
TEST_F(GuestRoutesProcessTest, AStartAnswersHowItEnded) {
    if (!guest_) return;
    const std::string broken = "no kernel";
    fixture_->addTestGuestMachine(broken, *guest_, [](VirtualMachineConfig& config) {
        config.linuxBootImage.kernel.path = "vmlinuz-missing";
    });
    fixture_->addTestGuestMachine(kGuest, *guest_);
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";

    const auto failed = session_->request("/vm/start?" + curlFormQuery({{"name", broken}}));
    EXPECT_EQ(GuestRouteSession::field(failed, "result"), "error") << failed.body;
    const std::string reason = GuestRouteSession::field(failed, "message");
    // The kernel is named as configured: where this computer keeps the bundle is not shown.
    EXPECT_EQ(reason,
              "Error initializing the boot images. Error: The kernel file vmlinuz-missing does "
              "not exist.");
    const auto logged = [&] {
        const std::string log = test::fileText(fixture_->logFile()).value_or("");
        std::size_t begin = 0;
        while (begin < log.size()) {
            const auto end = log.find('\n', begin);
            const auto entry = LogEntry::decodeLine(
                std::string_view(log).substr(begin, end == std::string::npos ? end : end - begin));
            if (entry && entry->vmName == broken && entry->type == LogType::error &&
                entry->message == reason) {
                return true;
            }
            if (end == std::string::npos) break;
            begin = end + 1;
        }
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!logged() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(logged()) << "the machine's log has no error record reading: " << reason;
    EXPECT_EQ(session_->request("/vm/status?" + curlFormQuery({{"name", broken}})).json,
              nlohmann::json({{"result", "success"}, {"state", "stopped"}}));

    // "Started" once QEMU runs: the machine runs when the answer comes.
    EXPECT_EQ(session_->request(std::string("/vm/start?name=") + kGuest).json,
              GuestRouteSession::success(std::string("Started ") + kGuest));
    EXPECT_EQ(session_->request(std::string("/vm/status?name=") + kGuest).json,
              nlohmann::json({{"result", "success"}, {"state", "running"}}));
    EXPECT_TRUE(fixture_->stopMachine(kGuest, 60s));
    EXPECT_EQ(fixture_->stop(), 0);
}

// A paused machine is stopped by a stop, and refuses a shutdown it could not answer; a stop
// sent right after a resume is carried out.
TEST_F(GuestRoutesProcessTest, APausedMachineStopsAndAStopRightAfterAResumeIsCarriedOut) {
    if (!guest_) return;
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";
    ASSERT_TRUE(session_->createTestGuest(kGuest, *guest_));
    const std::string name = kGuest;
    const auto startAndPause = [&] {
        startGuest();
        if (HasFatalFailure()) return;
        EXPECT_EQ(session_->request("/vm/pause?name=" + name).json,
                  GuestRouteSession::success("Paused " + name));
        ASSERT_TRUE(session_->waitForState(name, "paused", 30s));
    };

    startAndPause();
    if (HasFatalFailure()) return;
    EXPECT_EQ(session_->request("/vm/shutdown?name=" + name).json,
              GuestRouteSession::error(
                  "VM is paused and cannot answer a shutdown request. Use 'zelk resume guest' "
                  "first, or 'zelk stop guest' to stop it at once."));
    EXPECT_EQ(session_->request("/vm/stop?name=" + name).json,
              GuestRouteSession::success("Stopped " + name));
    EXPECT_TRUE(session_->waitForState(name, "stopped", 60s));

    startAndPause();
    if (HasFatalFailure()) return;
    EXPECT_EQ(session_->request("/vm/resume?name=" + name).json,
              GuestRouteSession::success("Resumed " + name));
    EXPECT_EQ(session_->request("/vm/stop?name=" + name).json,
              GuestRouteSession::success("Stopped " + name));
    EXPECT_TRUE(session_->waitForState(name, "stopped", 60s));
    EXPECT_EQ(fixture_->stop(), 0);
}

}  // namespace
}  // namespace brennix::test
