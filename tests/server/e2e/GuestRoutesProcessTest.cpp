#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "MachineRoutesFixture.h"
#include "common/AtomicFile.h"
#include "model/VirtualMachineConfig.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// A text field of an answer; "" when the answer is no JSON object or lacks it.
std::string field(const MachineRoutesFixture::Reply& reply, const char* key) {
    if (!reply.json.is_object()) return {};
    const auto found = reply.json.find(key);
    return found != reply.json.end() && found->is_string() ? found->get<std::string>()
                                                           : std::string();
}

// A machine made over the routes, as a client makes one, boots the test guest's kernel through
// the real brennix: quick-create, a file serial port, then the guest's boot files put into its
// bundle while the application is down; start, the guest's console in the serial file, stop.
class GuestRoutesProcessTest : public ::testing::Test {
protected:
    static constexpr const char* kGuest = "guest";

    void SetUp() override {
        guest_ = findTestGuest();
        if (!guest_) return;
        fixture_ = std::make_unique<MachineRoutesFixture>();
    }

    void TearDown() override {
        if (!fixture_ || !HasFailure()) return;
        fixture_->stop();
        std::string log = common::readFile(fixture_->logFile()).value_or("");
        if (log.size() > 8000) log.erase(0, log.size() - 8000);
        ADD_FAILURE() << "last answers:\n"
                      << answers_ << "application errors:\n"
                      << fixture_->applicationErrors() << "\napplication log (end):\n"
                      << log;
    }

    MachineRoutesFixture::Reply request(const std::string& target) {
        auto reply = fixture_->request(target);
        answers_ += target + " -> " + std::to_string(reply.status) + " " + reply.body + "\n";
        if (answers_.size() > 8000) answers_.erase(0, answers_.size() - 8000);
        return reply;
    }

    // Asks `target` until `done` holds for the answer; the last answer when it never does.
    std::optional<MachineRoutesFixture::Reply> waitFor(
        const std::string& target,
        const std::function<bool(const MachineRoutesFixture::Reply&)>& done,
        std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto reply = fixture_->request(target);
            if (done(reply)) {
                request(target);  // recorded once, not on every poll
                return reply;
            }
            std::this_thread::sleep_for(250ms);
        }
        request(target);
        return std::nullopt;
    }

    bool waitForState(const std::string& state, std::chrono::seconds timeout) {
        return waitFor(
                   std::string("/vm/status?name=") + kGuest,
                   [&](const auto& reply) { return field(reply, "state") == state; }, timeout)
            .has_value();
    }

    static nlohmann::json success(const std::string& message) {
        return {{"result", "success"}, {"message", message}};
    }

    std::optional<std::filesystem::path> guest_;
    std::unique_ptr<MachineRoutesFixture> fixture_;
    std::string answers_;
};

TEST_F(GuestRoutesProcessTest, QuickCreatedMachineBootsTheGuestKernelAndStops) {
    if (!guest_) return;
    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer";
    const auto created = request(
        "/vm/quick-create?name=guest&os=linux&cpu=1&memory=512&disk=1&image=debian.iso"
        "&headless=true");
    ASSERT_EQ(field(created, "result"), "success") << created.body;
    ASSERT_TRUE(waitFor(
        "/vm/info?name=guest", [](const auto& reply) { return field(reply, "name") == kGuest; },
        60s))
        << "the created machine never answered";
    EXPECT_EQ(request("/vm/serial/add?name=guest&mode=File&file=console.log").json,
              success("Serial port 'Serial Port 1' added"));
    ASSERT_EQ(fixture_->stop(), 0);

    // The guest's kernel and RAM disk, in the bundle, boot the machine directly; the rest of
    // the created configuration (its CD with the image, its empty disk) stays.
    const auto bundle = fixture_->bundle(kGuest);
    copyTestGuest(*guest_, bundle);
    const auto text = common::readFile(bundle / "config.json");
    ASSERT_TRUE(text);
    VirtualMachineConfig config = VirtualMachineConfig::fromJSONText(*text);
    ASSERT_EQ(config.cds.size(), 1u);
    EXPECT_EQ(config.cds.front().path.str(), (fixture_->images() / "debian.iso").string());
    EXPECT_EQ(config.disks.size(), 1u);
    config.linuxBootImage.kernel.path = kTestGuestKernel;
    config.linuxBootImage.ramdisk.path = kTestGuestRamdisk;
    config.linuxBootImage.bootArguments = "quiet panic=-1 brennix.hold";
    ASSERT_TRUE(common::writeFileAtomically(bundle / "config.json", config.toJSONText()).success);

    ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP)) << "brennix did not answer after a restart";
    EXPECT_EQ(request("/vm/start?name=guest").json, success("Started guest"));
    ASSERT_TRUE(waitForState("running", 60s));
    EXPECT_TRUE(waitFor(
        "/vm/serial/file?name=guest&index=0",
        [](const auto& reply) {
            return field(reply, "content").find(kTestGuestMarker) != std::string::npos;
        },
        120s))
        << "the guest's console never showed " << kTestGuestMarker;

    EXPECT_EQ(request("/vm/stop?name=guest").json, success("Stopped guest"));
    EXPECT_TRUE(waitForState("stopped", 60s));
    EXPECT_EQ(fixture_->stop(), 0);
}

}  // namespace
}  // namespace brennix::test
