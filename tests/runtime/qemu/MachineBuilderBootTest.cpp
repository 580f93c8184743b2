/*
 * Boots a guest in QEMU from a specification made by buildMachineSpec() and takes it through
 * start, pause, resume and a requested power-off. The machine is worked on its own queue:
 * perform() hands an operation over and waits for its completion. Two other sources confirm each
 * step: the console text from the terminal pipes built along with the specification, and the
 * delegate, which records that the guest stopped.
 */
#include <gtest/gtest.h>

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

#include "core/BundleLayout.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuMachine.h"
#include "runtime/MachineBuilder.h"
#include "support/ConsoleText.h"
#include "support/CoreTestEnvironment.h"
#include "support/MachineOperation.h"
#include "support/RecordingMachineDelegate.h"
#include "support/TemporaryDirectory.h"
#include "support/TestGuest.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

constexpr auto kBootLimit = test::kTestGuestBootLimit;

using test::ConsoleText;
using test::kTestGuestMarker;
using RecordingDelegate = test::RecordingMachineDelegate;
using test::tcgHostCapabilities;

class MachineBuilderBootTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        test::CoreTestEnvironment::SetUp();
        const auto guest = test::findTestGuest();
        // Without a test guest the bundle and the build context stay empty.
        if (!guest) return;

        bundle = bundlePath(bundles.path(), "guest");
        test::makeTestGuestBundle(*guest, bundle);

        context.bundlesFolder = bundles.path();
        // TCG is QEMU's software emulation, so the boot does not depend on hardware
        // virtualization. The machine below gets its capabilities from the same call, so
        // specification and machine agree.
        context.host = tcgHostCapabilities();
        context.bridges = [] { return std::vector<BridgedInterface>{}; };
    }

    static VirtualMachineConfig guestConfig() { return test::testGuestConfig("guest"); }

    // Runs one operation on the machine's queue and waits for its completion.
    Outcome perform(const std::function<void(QemuMachine&, MachineCompletion)>& operation) {
        return test::performOnQueue<QemuMachine>(*queue, *machine, operation, kBootLimit);
    }

    std::string queryStatus() {
        // The promise is shared with the callback, because a reply may come after the 30 s limit,
        // when this function has already returned. A timeout or an error comes back as text, so
        // that a failed comparison shows the reason.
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
    // subscribe() returns what the port has printed so far and the handler receives what follows,
    // so the console text has no gap.
    console.append(built->terminalPipes[0]->subscribe("inApp", console.handler()));

    queue = std::make_shared<MachineQueue>("guest");
    machine = std::make_unique<QemuMachine>(std::move(built->spec), queue, tcgHostCapabilities(),
                                            "guest");
    auto delegate = std::make_shared<RecordingDelegate>();
    queue->sync([&] { machine->setDelegate(delegate); });

    const auto started =
        perform([](QemuMachine& m, MachineCompletion done) { m.start({}, std::move(done)); });
    ASSERT_TRUE(started.success) << started.message;
    EXPECT_EQ(machine->state(), MachineState::running);
    ASSERT_TRUE(console.waitFor(kTestGuestMarker, kBootLimit)) << console.text();
    // The run folder is noted while the machine runs, since the end of the test checks that it was
    // removed.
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
    // The console also shows the typed line, but that holds "$((6 * 7))". Only the shell's own
    // output can contain "brennix-42".
    EXPECT_TRUE(console.waitFor("brennix-42", 60s)) << console.text();

    const auto requested =
        perform([](QemuMachine& m, MachineCompletion done) { m.requestStop(std::move(done)); });
    ASSERT_TRUE(requested.success) << requested.message;
    EXPECT_EQ(delegate->waitFor(1, kBootLimit), std::vector<std::string>{"guestDidStop"});
    // Waits a little for a second notice that must not come; the list has to hold the same single
    // entry.
    EXPECT_EQ(delegate->waitFor(2, 500ms), std::vector<std::string>{"guestDidStop"});
    EXPECT_EQ(machine->state(), MachineState::stopped);
    EXPECT_FALSE(std::filesystem::exists(*folder));

    // The machine is destroyed on its own queue, so its end cannot overlap with work that the
    // queue is still doing.
    queue->sync([&] { machine.reset(); });
}

}  // namespace
}  // namespace brennix
