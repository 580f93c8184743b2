#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Random.h"
#include "core/BundleLayout.h"
#include "platform/virt/HostProbe.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuMachine.h"
#include "runtime/MachineBuilder.h"
#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

constexpr auto kBootLimit = 120s;
constexpr const char* kMarker = "BRENNIX_TEST_GUEST_READY";

bool isX86Host() {
    utsname name{};
    return uname(&name) == 0 && std::string(name.machine) == "x86_64";
}

// This host with the accelerator fixed to TCG, so that the boot is the same everywhere.
const HostCapabilities& testHost() {
    static const HostCapabilities host = [] {
        auto probe = HostProbe::system();
        probe.openKvmDevice = [] { return std::optional<std::string>("tests run under TCG"); };
        return probeHostCapabilities(probe);
    }();
    return host;
}

class RecordingDelegate : public MachineDelegate {
public:
    void guestDidStop() override { record("guestDidStop"); }
    void didStopWithError(const std::string& text) override { record("didStopWithError " + text); }

    std::vector<std::string> waitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
        return calls_;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

// The console output a subscriber received.
class ConsoleText {
public:
    TerminalPipes::OutputHandler handler() {
        return [this](const std::string& text) { append(text); };
    }
    void append(const std::string& text) {
        std::lock_guard lock(mutex_);
        text_ += text;
        changed_.notify_all();
    }
    bool waitFor(const std::string& needle, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit,
                                 [&] { return text_.find(needle) != std::string::npos; });
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

class MachineBuilderBootTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        test::CoreTestEnvironment::SetUp();
        const char* guestDir = std::getenv("BRENNIX_TEST_GUEST_DIR");
        const std::filesystem::path guest = guestDir ? guestDir : "";
        const bool present = guestDir && std::filesystem::exists(guest / "vmlinuz") &&
                             std::filesystem::exists(guest / "initramfs.cpio.gz");
        if (!present && !isX86Host()) {
            GTEST_SKIP() << "the test guest is built for x86_64 hosts only";
        }
        ASSERT_TRUE(present) << "no test guest in BRENNIX_TEST_GUEST_DIR (" << guest << ")";

        bundle = bundlePath(bundles.path(), "guest");
        std::filesystem::create_directories(bundle);
        std::array<std::uint8_t, 16> identifier{};
        common::randomBytes(identifier);
        std::ofstream(machineIdentifierPath(bundle), std::ios::binary)
            .write(reinterpret_cast<const char*>(identifier.data()), identifier.size());
        std::filesystem::copy_file(guest / "vmlinuz", bundle / "vmlinuz");
        std::filesystem::copy_file(guest / "initramfs.cpio.gz", bundle / "initramfs.cpio.gz");

        context.bundlesFolder = bundles.path();
        context.host = testHost();
        context.bridges = [] { return std::vector<BridgedInterface>{}; };
    }

    static VirtualMachineConfig guestConfig() {
        VirtualMachineConfig config;
        config.general.name = "guest";
        config.cpuMemory = CpuMemory{1, 256, false};
        config.linuxBootImage.kernel.path = "vmlinuz";
        config.linuxBootImage.ramdisk.path = "initramfs.cpio.gz";
        config.linuxBootImage.bootArguments = "quiet brennix.hold";
        config.serialPorts = {SerialPort{}};
        config.displayActive = false;
        config.sound = Sound{false, false};
        config.security.clipboard = false;
        return config;
    }

    // Runs one operation on the machine's queue and waits for its completion.
    Outcome perform(const std::function<void(QemuMachine&, MachineCompletion)>& operation) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        queue->async([this, operation, promise] {
            operation(*machine, [promise](const Outcome& outcome) { promise->set_value(outcome); });
        });
        if (future.wait_for(kBootLimit) != std::future_status::ready) {
            return Outcome::failure("no completion in time");
        }
        return future.get();
    }

    std::string queryStatus() {
        auto promise = std::make_shared<std::promise<MachineCommandReply>>();
        auto future = promise->get_future();
        queue->async([this, promise] {
            machine->executeCommand("query-status", nullptr,
                                    [promise](const auto& reply) { promise->set_value(reply); });
        });
        if (future.wait_for(30s) != std::future_status::ready) return "no reply";
        const auto reply = future.get();
        return reply.success ? reply.value.value("status", "") : reply.error;
    }

    test::TemporaryDirectory bundles;
    std::filesystem::path bundle;
    MachineBuildContext context;
    std::shared_ptr<MachineQueue> queue;
    std::unique_ptr<QemuMachine> machine;
};

TEST_F(MachineBuilderBootTest, BuildsBootsPausesResumesAndPowersOff) {
    auto built = buildMachineSpec(context, "guest", guestConfig(), OperationSource::ui);
    ASSERT_TRUE(built) << "see the alerts";
    ASSERT_EQ(built->terminalPipes.size(), 1u);
    ConsoleText console;
    console.append(built->terminalPipes[0]->subscribe("inApp", console.handler()));

    queue = std::make_shared<MachineQueue>("guest");
    machine = std::make_unique<QemuMachine>(std::move(built->spec), queue, testHost(), "guest");
    auto delegate = std::make_shared<RecordingDelegate>();
    queue->sync([&] { machine->setDelegate(delegate); });

    const auto started =
        perform([](QemuMachine& m, MachineCompletion done) { m.start({}, std::move(done)); });
    ASSERT_TRUE(started.success) << started.message;
    EXPECT_EQ(machine->state(), MachineState::running);
    ASSERT_TRUE(console.waitFor(kMarker, kBootLimit)) << console.text();
    std::optional<std::filesystem::path> folder;
    queue->sync([&] { folder = machine->runFolder(); });
    ASSERT_TRUE(folder);

    const auto paused =
        perform([](QemuMachine& m, MachineCompletion done) { m.pause(std::move(done)); });
    ASSERT_TRUE(paused.success) << paused.message;
    EXPECT_EQ(machine->state(), MachineState::paused);
    EXPECT_EQ(queryStatus(), "paused");

    const auto resumed =
        perform([](QemuMachine& m, MachineCompletion done) { m.resume(std::move(done)); });
    ASSERT_TRUE(resumed.success) << resumed.message;
    EXPECT_EQ(machine->state(), MachineState::running);

    // The console's input reaches the guest's shell.
    built->terminalPipes[0]->write("echo brennix-$((6 * 7))\n");
    EXPECT_TRUE(console.waitFor("brennix-42", 60s)) << console.text();

    const auto requested =
        perform([](QemuMachine& m, MachineCompletion done) { m.requestStop(std::move(done)); });
    ASSERT_TRUE(requested.success) << requested.message;
    EXPECT_EQ(delegate->waitFor(1, kBootLimit), std::vector<std::string>{"guestDidStop"});
    EXPECT_EQ(delegate->waitFor(2, 500ms), std::vector<std::string>{"guestDidStop"});
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_FALSE(std::filesystem::exists(*folder));

    queue->sync([&] { machine.reset(); });
}

}  // namespace
}  // namespace brennix
