#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "GuestRouteSession.h"
#include "common/AtomicFile.h"
#include "core/BundleLayout.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// A machine made over the routes, as a client makes one, boots the test guest's kernel through
// the real brennix: quick-create, a file serial port, then the guest's boot files put into its
// bundle while the application is down; start, the guest's console in the serial file, stop.
class GuestRoutesProcessTest : public GuestRouteProcessTest {
protected:
    static constexpr const char* kGuest = "guest";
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
    ASSERT_EQ(nlohmann::json::parse(common::readFile(bundle / "config.json").value_or("{}"))
                  .value("startupShutdown", nlohmann::json::object())
                  .value("shutdownBehavior", ""),
              "Do Nothing");
    const std::string name = kGuest;
    // With the clipboard channel the machine cannot be suspended: it is stopped instead.
    for (const bool suspendable : {false, true}) {
        SCOPED_TRACE(suspendable);
        if (suspendable) {
            ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";
            EXPECT_EQ(session_->request("/vm/patch?name=guest&secClipboard=false").json,
                      GuestRouteSession::success("VM 'guest' configuration updated"));
        }
        const int before = session_->markerCount(name);
        EXPECT_EQ(session_->request("/vm/start?name=" + name).json,
                  GuestRouteSession::success("Started " + name));
        ASSERT_TRUE(session_->waitForMarker(name, before, 120s));

        // The system's stop: not refused, and not left to a SIGKILL.
        EXPECT_EQ(fixture_->stop(), 0);
        EXPECT_EQ(std::filesystem::exists(suspendStatePath(bundle)), suspendable);
    }
}

}  // namespace
}  // namespace brennix::test
