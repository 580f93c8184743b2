// The first start after launch with the host's probe still under way: the start waits for the
// probe on the machine's own thread, and the server goes on answering meanwhile.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "MachineRouteTestSupport.h"
#include "platform/virt/HostProbe.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuest = "guest";

// The system's probe, except that /dev/kvm opens and the KVM check holds until the test
// releases it (or 20 seconds have passed) and then reports no finish: TCG.
class HeldProbe {
public:
    HostProbe probe() {
        HostProbe probe = HostProbe::system();
        probe.openKvmDevice = []() -> std::optional<std::string> { return std::nullopt; };
        probe.runProgram = [this, system = probe.runProgram](
                               const std::vector<std::string>& arguments,
                               std::chrono::milliseconds limit) -> ProgramRun {
            if (std::find(arguments.begin(), arguments.end(), "kvm") == arguments.end()) {
                return system(arguments, limit);
            }
            std::unique_lock lock(mutex_);
            held_ = true;
            released_.wait_for(lock, 20s, [this] { return release_; });
            ended_ = true;
            return ProgramRun{};
        };
        return probe;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        released_.notify_all();
    }
    bool held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    bool held_ = false;
    bool ended_ = false;
};

class FirstStartQemuTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        guest = findTestGuest();
        if (!guest) return;
        makeTestGuestBundle(*guest, bundle(kGuest));
        ASSERT_TRUE(library->saveConfig(testGuestConfig(kGuest)));
        library->loadItems();
        setCurrentHostCapabilities(std::nullopt);
        setCurrentHostProbe(heldProbe.probe());

        // The application's builder and machines: the host comes from the probe.
        runMachinesOnQemu();
    }

    void TearDown() override {
        heldProbe.release();
        MachineRouteTest::TearDown();
        setCurrentHostProbe(std::nullopt);
        setCurrentHostCapabilities(std::nullopt);
    }

    std::optional<std::filesystem::path> guest;
    HeldProbe heldProbe;
};

TEST_F(FirstStartQemuTest, TheServerAnswersWhileTheFirstStartWaitsForTheProbe) {
    if (!guest) return;
    const auto start = sendKeepingOpen(std::string("/vm/start?name=") + kGuest);
    serveUntil([&] { return heldProbe.held(); });
    ASSERT_TRUE(heldProbe.held()) << "the start never asked for the host's accelerator";

    // The probe still holds: the status is answered all the same, and says "starting".
    EXPECT_EQ(call(std::string("/vm/status?name=") + kGuest),
              nlohmann::json({{"result", "success"}, {"state", "unknown"}}));
    EXPECT_FALSE(heldProbe.ended()) << "the status was answered only after the probe ended";

    // Once the probe answers, the start goes on to QEMU.
    heldProbe.release();
    serveUntil([&] { return library->machineState(kGuest) == MachineState::running; });
    EXPECT_EQ(library->machineState(kGuest), MachineState::running);
    EXPECT_EQ(currentHostCapabilities().accelerator, Accelerator::tcg);
    const std::weak_ptr<MachineHandle> ran = library->virtualMachine(kGuest);
    call(std::string("/vm/stop?name=") + kGuest);
    // The stop has ended once its follow-up on the main queue has let the machine that ran go.
    serveUntil([&] { return ran.expired(); });
    EXPECT_EQ(library->machineState(kGuest), MachineState::stopped);
}

}  // namespace
}  // namespace brennix::test
