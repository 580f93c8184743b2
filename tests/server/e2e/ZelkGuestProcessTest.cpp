#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "MachineRoutesFixture.h"
#include "cli/e2e/ChildProcess.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// zelk drives the test guest through the real brennix: the application builds the machine from
// its bundle and runs it headless with the accelerator its host probe chose.
class ZelkGuestTest : public ::testing::Test {
protected:
    static constexpr const char* kGuest = "guest";

    void SetUp() override {
        const auto guest = findTestGuest();
        if (!guest) return;
        fixture_ = std::make_unique<MachineRoutesFixture>();
        fixture_->addTestGuestMachine(kGuest, *guest);
        ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture_->applicationErrors();
    }

    zelk::testing::RunResult zelk(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), ZELK_E2E_ZELK);
        return zelk::testing::runProcess({std::move(arguments), fixture_->environment()});
    }

    // Asks `zelk status` until its answer holds `state`; the last answer otherwise.
    std::string waitForState(const std::string& state, std::chrono::seconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto status = zelk({"status", kGuest});
            last = status.out + status.err;
            if (status.status == 0 && status.out.find(state) != std::string::npos) return state;
            std::this_thread::sleep_for(250ms);
        }
        return last;
    }

    std::unique_ptr<MachineRoutesFixture> fixture_;
};

TEST_F(ZelkGuestTest, StartRunsTheGuestAndStopEndsIt) {
    const auto started = zelk({"start", kGuest});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "Request completed successfully.\nStarted guest\n");
    ASSERT_EQ(waitForState("running", 60s), "running") << fixture_->applicationErrors();

    const auto stopped = zelk({"stop", kGuest});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "Request completed successfully.\nStopped guest\n");
    EXPECT_EQ(waitForState("stopped", 60s), "stopped") << fixture_->applicationErrors();
}

}  // namespace
}  // namespace brennix::test
