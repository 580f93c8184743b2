/*
 * Runs managers made by the library over a QEMU guest and checks the whole path: start, pause,
 * suspend, restore, shutdown, screenshots, memory balloon and devices added at run time. A test
 * gets its manager from build() or boot(), works on it from the main thread, and waits with
 * waitUntil(), which also runs the main queue where completions arrive. What the guest does is
 * judged by its serial console, what the emulator does by monitor commands on the machine's queue,
 * and what the manager reports by `events`, the alerts and the log file. The fixture replaces the
 * notifier and the webhook sender with recorders that write into `events`.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/BundleLayout.h"
#include "core/LogEntry.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "platform/image/RasterImage.h"
#include "platform/search/FileSearchIndex.h"
#include "platform/usb/HostUsbDevice.h"
#include "platform/virt/QemuMachine.h"
#include "runtime/HeadlessDisplay.h"
#include "runtime/RuntimeInstall.h"
#include "support/ConsoleText.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/MachineOperation.h"
#include "support/ManualHostPowerEvents.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"
#include "support/TestGuest.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

constexpr auto kBootLimit = test::kTestGuestBootLimit;
constexpr const char* kName = "guest";

using test::ConsoleText;
using test::consoleTicks;
using test::kTestGuestMarker;
using test::tcgHostCapabilities;

// The size is compared first because std::equal reads as many bytes as `head` has, which would run
// past the end of a shorter buffer.
bool startsWith(const std::vector<std::uint8_t>& bytes, std::initializer_list<std::uint8_t> head) {
    return bytes.size() >= head.size() && std::equal(head.begin(), head.end(), bytes.begin());
}

// The manager over a QEMU guest, with the main queue drained by the test while it waits.
class ManagerBootTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        test::CoreTestEnvironment::SetUp();
        const auto guest = test::findTestGuest();
        if (!guest) return;

        // Logging is switched on because logMessages() reads the log file back.
        UserDefaultManager::shared().set("logs", true);
        bundle = bundlePath(bundles.path(), kName);
        test::makeTestGuestBundle(*guest, bundle);

        // Stored before the library is created, so that it opens on the temporary folder.
        test::storeBundlesFolder(bundles.path());
        library = std::make_unique<BrennixManager>(test::libraryServices(dataHome()));

        VirtualMachineConfig config = test::testGuestConfig(kName);
        // A webhook is configured so that the manager has something to send. The sender installed
        // below only records the event, so nothing goes out on the network.
        config.webhookUrls = {ConfigText("http://hooks.example/guest")};
        ASSERT_TRUE(library->saveConfig(config));

        options.makeBuildContext = [this](BrennixManager& owner) {
            MachineBuildContext context;
            context.bundlesFolder = owner.appURL();
            context.host = tcgHostCapabilities();
            context.bridges = [] { return std::vector<BridgedInterface>{}; };
            return context;
        };
        auto& services = options.services;
        services.hostPowerEvents = powerEvents;
        // USB device nodes as the passthrough tests make them.
        std::filesystem::create_directories(usbDevices.path() / "009");
        // Device 9:99 gets a node that is just an empty file, so it can be opened but is no USB
        // device, and 9:98 gets none. The passthrough test needs both kinds of failure.
        std::ofstream(usbDevices.path() / "009" / "099") << "";
        services.usbDeviceRoot = usbDevices.path();
        // The manager under test gets a QemuMachine with the same TCG capabilities as the build
        // context, so the specification is run under the conditions it was made for.
        services.makeMachine = [](MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                                  const std::string& name) -> std::shared_ptr<Machine> {
            return std::make_shared<QemuMachine>(std::move(spec), std::move(queue),
                                                 tcgHostCapabilities(), name);
        };
        // Called on the main queue, which is this thread.
        services.notify = [this](const std::string& title, const std::string& body) {
            events.push_back("notify " + title + ": " + body);
        };
        services.sendWebhooks = [this](std::string_view event, const std::string& name,
                                       const std::vector<std::string>&) {
            events.push_back("webhook " + std::string(event) + " " + name);
        };
        // Called last, when the options hold the build context and the services. A test that
        // changes `options` later has to install them again, as the host device test does.
        installRuntime(*library, options);
    }

    // The test's managers are released first and the library's registration next, while the
    // library still exists. The main queue is run after that and again after the log is flushed,
    // so that work posted by either step is done before the base fixture goes.
    void TearDown() override {
        managers.clear();
        if (library) library->removeVirtualMachine(kName);
        mainQueue.runPending();
        library.reset();
        LogManager::shared().flush();
        mainQueue.runPending();
        test::CoreTestEnvironment::TearDown();
    }

    // Builds a manager through the library and follows its first serial port.
    std::shared_ptr<VirtualMachineManager> build() {
        auto manager = std::dynamic_pointer_cast<VirtualMachineManager>(
            library->makeVirtualMachineManager(kName, OperationSource::ui));
        if (!manager) return nullptr;
        // The fixture keeps a reference to each manager until TearDown(), so a machine is not
        // destroyed just because a test's local variable is gone.
        managers.push_back(manager);
        if (!manager->terminalPipes().empty()) {
            // All builds of a test add to the same console text. A test that starts a second run
            // therefore notes console.size() first and reads only from there on.
            console.append(manager->terminalPipes()[0]->subscribe("test", console.handler()));
        }
        manager->afterStart = [this] { events.push_back("afterStart"); };
        // The hook is stored in the manager, so a strong reference here would make the manager own
        // itself. The value of shouldSnapshot is read when the hook runs and becomes part of the
        // event's text, so one comparison checks both.
        manager->afterStop = [this, weak = std::weak_ptr<VirtualMachineManager>(manager)] {
            const auto strong = weak.lock();
            events.push_back(std::string("afterStop shouldSnapshot=") +
                             (strong && strong->shouldSnapshot ? "true" : "false"));
        };
        return manager;
    }

    // Drains the main queue until `done` holds; false when the limit passed first.
    [[nodiscard]] bool waitUntil(const std::function<bool()>& done,
                                 std::chrono::milliseconds limit = kBootLimit) {
        // Completions are run by this thread. Sleeping alone would never let `done` become true,
        // so each round runs the main queue before it asks.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One more look after the limit, so that a callback that arrived during the last sleep
        // still counts.
        mainQueue.runPending();
        return done();
    }

    [[nodiscard]] bool consoleShows(const std::string& needle, std::size_t from = 0,
                                    std::chrono::milliseconds limit = kBootLimit) {
        // Only text from offset `from` on is searched, so output of an earlier command or run
        // cannot satisfy the wait.
        return waitUntil([&] { return console.since(from).find(needle) != std::string::npos; },
                         limit);
    }

    bool sawEvent(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    std::optional<pid_t> processOf(const std::shared_ptr<VirtualMachineManager>& manager) {
        // The cast fits because the fixture's makeMachine makes QemuMachine objects. The process
        // is asked for on the machine's queue, and an empty result means that no emulator process
        // is left.
        auto* qemu = dynamic_cast<QemuMachine*>(manager->virtualMachine().get());
        std::optional<pid_t> process;
        manager->vmQueue().sync([&] { process = qemu->processId(); });
        return process;
    }

    std::vector<std::string> logMessages() {
        // Waiting callbacks are run first because they may log something, then the flush brings
        // the messages into the file. Lines that do not decode as an entry are skipped.
        mainQueue.runPending();
        LogManager::shared().flush();
        std::vector<std::string> messages;
        std::ifstream in(LogManager::shared().logFileURL());
        for (std::string line; std::getline(in, line);) {
            if (const auto entry = LogEntry::decodeLine(line)) messages.push_back(entry->message);
        }
        return messages;
    }

    std::filesystem::path savedState() const { return suspendStatePath(bundle); }

    // Saves the test guest's configuration as changed by `change`, for the next build().
    void reconfigure(const std::function<void(VirtualMachineConfig&)>& change) {
        // Begins from the plain test configuration and not from the saved one, so the webhook that
        // SetUp() added is gone after this call.
        VirtualMachineConfig config = test::testGuestConfig(kName);
        change(config);
        ASSERT_TRUE(library->saveConfig(config));
    }

    // Builds and starts the machine and waits for the guest's marker.
    std::shared_ptr<VirtualMachineManager> boot() {
        auto manager = build();
        if (!manager) return nullptr;
        manager->start({}, OperationSource::ui);
        // The marker can show up on the console before the start's completion has run on the main
        // queue, so the state is awaited as well. The search begins at the start of the console
        // text, so boot() fits only the first run in a test: an older marker would end the wait at
        // once.
        if (!consoleShows(kTestGuestMarker) ||
            !waitUntil([&] { return manager->state() == MachineState::running; })) {
            ADD_FAILURE() << "no boot: " << console.text();
            return nullptr;
        }
        return manager;
    }

    test::TemporaryDirectory bundles;
    test::TemporaryDirectory usbDevices;
    std::filesystem::path bundle;
    std::unique_ptr<BrennixManager> library;
    // Driven by the base fixture's main queue, which exists before this member is initialized.
    std::shared_ptr<test::ManualHostPowerEvents> powerEvents =
        std::make_shared<test::ManualHostPowerEvents>(mainQueue);
    RuntimeOptions options;
    std::vector<std::shared_ptr<VirtualMachineManager>> managers;
    std::vector<std::string> events;
    ConsoleText console;
};

TEST_F(ManagerBootTest, StartsPausesResumesStopsAndFollowsTheGuestsOwnShutdown) {
    auto manager = build();
    ASSERT_NE(manager, nullptr) << "see the alerts";
    ASSERT_TRUE(manager->checkCanStart(false));

    bool completed = false;
    // The callback refers to a local variable, so the test waits for it before going on.
    manager->start([&] { completed = true; }, OperationSource::ui);
    ASSERT_TRUE(waitUntil([&] { return completed; })) << "no start completion";
    EXPECT_TRUE(sawEvent("webhook vm.started guest"));
    EXPECT_TRUE(sawEvent("afterStart"));
    ASSERT_TRUE(consoleShows(kTestGuestMarker)) << console.text();

    events.clear();
    ASSERT_TRUE(manager->checkCanPause(false));
    manager->pause({}, false);
    // A pause runs the afterStop hook as well, but with shouldSnapshot false, since the run has
    // not ended.
    ASSERT_TRUE(waitUntil([&] { return sawEvent("afterStop shouldSnapshot=false"); }));
    EXPECT_TRUE(sawEvent("webhook vm.paused guest"));
    EXPECT_EQ(manager->state(), MachineState::paused);

    events.clear();
    ASSERT_TRUE(manager->checkCanStart(false));
    // The machine is paused, so this start resumes it, and the notice says "resumed" rather than
    // "started".
    manager->start({}, OperationSource::ui);
    ASSERT_TRUE(waitUntil([&] { return sawEvent("afterStart"); }));
    EXPECT_TRUE(sawEvent("notify guest: Virtual Machine resumed successfully"));
    EXPECT_EQ(manager->state(), MachineState::running);

    events.clear();
    ASSERT_TRUE(manager->checkCanStop(false));
    manager->stop({}, false);
    ASSERT_TRUE(waitUntil([&] { return manager->state() == MachineState::stopped; }));
    // The webhook may be recorded after the state has changed, so it has a wait of its own.
    ASSERT_TRUE(waitUntil([&] { return sawEvent("webhook vm.stopped guest"); }));
    EXPECT_EQ(processOf(manager), std::nullopt);

    // The next run: a new manager, stopped by the guest itself.
    manager->tearDown();
    // Torn down and taken out of the library, so that the next build() sets up a new manager under
    // the same name.
    library->removeVirtualMachine(kName);
    auto next = build();
    ASSERT_NE(next, nullptr);
    // The first run's marker is still in the console text, so only what follows this point can
    // show the second boot.
    const auto consoleBefore = console.size();
    next->start({}, OperationSource::remote);
    ASSERT_TRUE(consoleShows(kTestGuestMarker, consoleBefore)) << console.since(consoleBefore);
    ASSERT_TRUE(waitUntil([&] { return next->state() == MachineState::running; }));

    events.clear();
    ASSERT_TRUE(next->checkCanRequestStop(false));
    next->requestGuestShutdown(false);
    // A shutdown by the guest is the case that reports shouldSnapshot as true, in contrast to the
    // pause above.
    ASSERT_TRUE(waitUntil([&] { return sawEvent("afterStop shouldSnapshot=true"); }));
    EXPECT_EQ(events.front(), "notify guest: Virtual Machine stopped successfully");
    EXPECT_TRUE(sawEvent("webhook vm.stopped guest"));
    EXPECT_EQ(next->state(), MachineState::stopped);
}

TEST_F(ManagerBootTest, SuspendsIntoTheBundleAndRestoresWhereTheGuestLeftOff) {
    auto manager = build();
    ASSERT_NE(manager, nullptr) << "see the alerts";
    manager->start({}, OperationSource::ui);
    ASSERT_TRUE(consoleShows(kTestGuestMarker)) << console.text();
    ASSERT_TRUE(waitUntil([&] { return manager->state() == MachineState::running; }));
    // Sets the guest to printing rising numbers. The count lives in the guest's memory, so its
    // progress shows whether a restore continued the same run or began a new one.
    manager->terminalPipes()[0]->write(test::kTickCounter);
    ASSERT_TRUE(waitUntil([&] { return consoleTicks(console.text()).size() >= 2; }))
        << console.text();

    // Done twice, because the second suspend saves a machine that was itself restored from a saved
    // state.
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        events.clear();
        ASSERT_TRUE(manager->checkCanSuspend(false));
        manager->suspend({}, false);
        ASSERT_TRUE(waitUntil([&] { return sawEvent("afterStop shouldSnapshot=false"); }))
            << "no suspend; log: " << logMessages().back();
        EXPECT_EQ(events.front(), "notify guest: Virtual Machine suspended successfully");
        EXPECT_EQ(
            std::count_if(events.begin(), events.end(),
                          [](const std::string& event) { return event.rfind("webhook", 0) == 0; }),
            0)
            << "a suspend sends no webhook";
        EXPECT_EQ(manager->state(), MachineState::stopped);
        EXPECT_GT(std::filesystem::file_size(savedState()), 0u);
        // The state is saved under a temporary name, which must be gone once the suspend has
        // succeeded.
        EXPECT_FALSE(std::filesystem::exists(savedState().string() + ".tmp"));
        EXPECT_EQ(processOf(manager), std::nullopt);
        EXPECT_TRUE(library->hasSuspendState(kName));

        // What the guest printed last before it stopped may still be on its way to the console,
        // so the ticks are judged over the whole text, once one printed after the restore has
        // surely arrived: the next but one after the last seen so far.
        const auto before = consoleTicks(console.text());
        ASSERT_FALSE(before.empty());
        // If the last number seen is 7, the test waits for 9, and the loop further down then asks
        // for 7, 8 and 9.
        const int awaited = before.back() + 2;
        const auto restoredFrom = console.size();

        events.clear();
        ASSERT_TRUE(manager->checkCanStart(false));
        manager->start({}, OperationSource::ui);
        ASSERT_TRUE(waitUntil([&] { return sawEvent("afterStart"); }))
            << "no restore; log: " << logMessages().back();
        EXPECT_EQ(events.front(), "notify guest: Virtual Machine resumed successfully");
        EXPECT_TRUE(sawEvent("webhook vm.started guest"));
        // A successful restore uses the saved state up; a file left here would be loaded again by
        // a later start.
        EXPECT_FALSE(std::filesystem::exists(savedState()));
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto all = consoleTicks(console.text());
                return !all.empty() && all.back() >= awaited;
            },
            60s))
            << console.since(restoredFrom);
        // The count goes on where it stopped: it never goes back, and no number around the
        // suspend is lost.
        const auto all = consoleTicks(console.text());
        // Looks for a neighbouring pair whose first number is not smaller than the second. A
        // repeat such as 8, 8 and a step back such as 9, 8 are both found; a strictly rising list
        // gives end().
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end(), std::greater_equal<int>()), all.end())
            << console.text();
        for (int tick = before.back(); tick <= awaited; ++tick) {
            EXPECT_NE(std::find(all.begin(), all.end(), tick), all.end())
                << "tick " << tick << " missing: " << console.since(restoredFrom);
        }
        const auto after = console.since(restoredFrom);
        // The marker is printed at boot, so finding it after the restore would mean that the guest
        // had started from scratch.
        EXPECT_EQ(after.find(kTestGuestMarker), std::string::npos) << "the guest booted anew";
    }
}

// A monitor command on the manager's machine, answered on its queue.
MachineCommandReply monitorCommand(VirtualMachineManager& manager, const std::string& command,
                                   const nlohmann::json& arguments = nullptr) {
    // The promise is shared and the machine is held by the queued work, so an answer that comes
    // after the limit still finds both alive. The wait blocks this thread without running the main
    // queue, so this suits commands that are answered on the machine's queue alone.
    auto promise = std::make_shared<std::promise<MachineCommandReply>>();
    auto future = promise->get_future();
    manager.vmQueue().async([machine = manager.virtualMachine(), command, arguments, promise] {
        machine->executeCommand(command, arguments,
                                [promise](const MachineCommandReply& reply) {
                                    promise->set_value(reply);
                                });
    });
    // A timeout is reported as a failed reply with a null value, which the callers can loop over
    // like an empty list.
    if (future.wait_for(30s) != std::future_status::ready) return {false, nullptr, "no answer"};
    return future.get();
}

// The clipboard's character device and its port, as the emulator lists them.
std::pair<bool, bool> clipboardDevices(VirtualMachineManager& manager) {
    const auto chardevs = monitorCommand(manager, "query-chardev");
    const auto peripherals = monitorCommand(manager, "qom-list", {{"path", "/machine/peripheral"}});
    bool chardev = false;
    bool port = false;
    // Name and type must both match, so another device under the same label does not count. After
    // a timeout there is nothing to loop over, and the device reads as absent.
    for (const auto& entry : chardevs.value) {
        chardev = chardev || (entry.value("label", "") == "vdagent0" &&
                              entry.value("filename", "") == "qemu-vdagent");
    }
    for (const auto& entry : peripherals.value) {
        port = port || (entry.value("name", "") == "vdagent0port" &&
                        entry.value("type", "") == "child<virtserialport>");
    }
    return {chardev, port};
}

// A machine as it is created shares the clipboard. Its suspend takes the clipboard's port out
// (QEMU refuses to save a machine with it) and its restore gives the port back; a suspend
// that fails leaves the guest running with its clipboard.
TEST_F(ManagerBootTest, AMachineWithTheDefaultClipboardSuspendsAndComesBackWithItsClipboard) {
    // These two checks guard the premise: if the clipboard were no longer shared by default, the
    // rest would pass without testing it.
    ASSERT_TRUE(VirtualMachineConfig().security.clipboard);
    ASSERT_TRUE(library->configRead(kName)->security.clipboard);
    auto manager = boot();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(clipboardDevices(*manager), std::make_pair(true, true));
    // A marker in the guest's memory only: its RAM disk. What is typed shows "$((6*7))".
    manager->terminalPipes()[0]->write("echo MARK-$((6*7))-RAM > /tmp/marker\n");
    // Taken before the cat, so that the wait sees the file's content as printed from here on.
    std::size_t from = console.size();
    manager->terminalPipes()[0]->write("cat /tmp/marker\n");
    ASSERT_TRUE(consoleShows("MARK-42-RAM", from, 30s)) << console.text();

    // A stale temporary file that cannot be removed fails the save after the port went out.
    const auto temporary = savedState().string() + ".tmp";
    std::filesystem::create_directory(temporary);
    // A plain file or an empty directory could simply be removed. With an entry inside, the
    // removal fails, and so does the save.
    std::filesystem::create_directory(temporary + "/keep");
    events.clear();
    std::optional<Outcome> failed;
    // Registered before suspend() is called, so that the outcome cannot be missed. It writes to a
    // local variable, which is why the test waits for it before going on.
    manager->whenSuspendEnds([&](const Outcome& outcome) { failed = outcome; });
    ASSERT_TRUE(manager->checkCanSuspend(false));
    manager->suspend({}, false);
    ASSERT_TRUE(waitUntil([&] { return failed.has_value(); }));
    EXPECT_FALSE(failed->success);
    // Only the beginning of the message is compared, since the rest depends on the path and on the
    // system's error text. rfind() with position 0 gives 0 exactly when the message starts with
    // it.
    EXPECT_EQ(failed->message.rfind("Failed to suspend VM: could not remove the stale saved state",
                                    0),
              0u)
        << failed->message;
    const auto messages = logMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), failed->message), messages.end());
    // The guest was held for the save, so the failure has to bring it back to running, with the
    // same process and with the clipboard's port plugged in again.
    EXPECT_TRUE(waitUntil([&] { return manager->state() == MachineState::running; }));
    EXPECT_FALSE(std::filesystem::exists(savedState()));
    EXPECT_TRUE(processOf(manager));
    EXPECT_EQ(clipboardDevices(*manager), std::make_pair(true, true));
    from = console.size();
    // A computed answer again: "STILL-49" can only come from a shell that is still running, not
    // from the echoed input.
    manager->terminalPipes()[0]->write("echo STILL-$((7*7))\n");
    ASSERT_TRUE(consoleShows("STILL-49", from, 30s)) << console.since(from);
    // The obstacle is taken away, so that the second suspend can write its temporary file.
    std::filesystem::remove_all(temporary);

    events.clear();
    std::optional<Outcome> suspended;
    // Registered anew for this suspend, with its own variable, so the failed outcome from before
    // cannot be mistaken for the new one.
    manager->whenSuspendEnds([&](const Outcome& outcome) { suspended = outcome; });
    ASSERT_TRUE(manager->checkCanSuspend(false));
    manager->suspend({}, false);
    ASSERT_TRUE(waitUntil([&] { return sawEvent("afterStop shouldSnapshot=false"); }))
        << "no suspend; log: " << logMessages().back();
    ASSERT_TRUE(suspended && suspended->success) << (suspended ? suspended->message : "");
    EXPECT_EQ(events.front(), "notify guest: Virtual Machine suspended successfully");
    EXPECT_GT(std::filesystem::file_size(savedState()), 0u);
    EXPECT_EQ(processOf(manager), std::nullopt);
    EXPECT_EQ(manager->state(), MachineState::stopped);

    events.clear();
    const auto restoredFrom = console.size();
    ASSERT_TRUE(manager->checkCanStart(false));
    manager->start({}, OperationSource::ui);
    ASSERT_TRUE(waitUntil([&] { return sawEvent("afterStart"); }))
        << "no restore; log: " << logMessages().back();
    EXPECT_EQ(events.front(), "notify guest: Virtual Machine resumed successfully");
    EXPECT_FALSE(std::filesystem::exists(savedState()));
    EXPECT_EQ(clipboardDevices(*manager), std::make_pair(true, true));
    // The marker file was never written to a disk, so reading it back shows that the guest's
    // memory came through the suspend.
    manager->terminalPipes()[0]->write("cat /tmp/marker\n");
    EXPECT_TRUE(consoleShows("MARK-42-RAM", restoredFrom, 30s)) << console.since(restoredFrom);
    // The guest sees the clipboard's port again under its name.
    manager->terminalPipes()[0]->write(
        "for f in /sys/class/virtio-ports/*/name; do echo PORT-$(cat $f)-; done\n");
    // The typed line contains "PORT-$(cat $f)-", so only the loop's output can hold the finished
    // name. The dash at the end makes sure that the name is complete.
    EXPECT_TRUE(consoleShows("PORT-com.redhat.spice.0-", restoredFrom, 30s))
        << console.since(restoredFrom);
    EXPECT_EQ(console.since(restoredFrom).find(kTestGuestMarker), std::string::npos)
        << "the guest booted anew";
}

TEST_F(ManagerBootTest, ACorruptedSavedStateFailsTheStartAndIsKept) {
    auto manager = build();
    ASSERT_NE(manager, nullptr) << "see the alerts";
    manager->start({}, OperationSource::ui);
    ASSERT_TRUE(consoleShows(kTestGuestMarker)) << console.text();
    ASSERT_TRUE(waitUntil([&] { return manager->state() == MachineState::running; }));
    manager->suspend({}, false);
    ASSERT_TRUE(waitUntil([&] { return sawEvent("afterStop shouldSnapshot=false"); }));
    // Cuts the saved state down to its first 1024 bytes, so that the file is there but its stream
    // ends too early.
    std::filesystem::resize_file(savedState(), 1024);

    events.clear();
    manager->start({}, OperationSource::remote);
    // QEMU's reason depends on where the stream ends ("Invalid argument", "Input/output
    // error").
    const std::string failure = "Failed to start VM: load of migration failed: ";
    // The failure is known from the log, so the wait reads the messages again on each round. The
    // reason after the prefix is left open.
    ASSERT_TRUE(waitUntil([&] {
        const auto messages = logMessages();
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& message) {
            return message.rfind(failure, 0) == 0;
        });
    })) << logMessages().back();
    // The failed restore must not look like a start: no notice, no afterStart and no webhook.
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(std::filesystem::exists(savedState()));
    // Unchanged size shows that the file was neither removed nor written again, so the failed
    // start did not cost the user the state.
    EXPECT_EQ(std::filesystem::file_size(savedState()), 1024u);
    EXPECT_TRUE(waitUntil([&] { return manager->state() == MachineState::stopped; }));
    EXPECT_EQ(processOf(manager), std::nullopt);
    // The run's end posted its notices to the machine's queue before its process was gone: one
    // more pass through that queue hands them on, and logMessages() runs the main queue and
    // the log's.
    manager->vmQueue().sync([] {});
    for (const auto& message : logMessages()) {
        // The failure has been reported by the start already, so the end of the emulator's process
        // must not be logged as a second error.
        EXPECT_EQ(message.find("did stop with error"), std::string::npos) << message;
    }
}

TEST_F(ManagerBootTest, AWebViewerOfAHeadlessMachineCapturesTheGuestsScreen) {
    // A fixed mode: the guest comes up in it without being asked for a size.
    ASSERT_NO_FATAL_FAILURE(reconfigure([](VirtualMachineConfig& config) {
        // Headless, but with an active display of a forced size: there is a screen to capture
        // although no window shows it.
        config.general.headless = true;
        config.displayActive = true;
        config.display.host = false;
        config.display.force = true;
        config.display.width = 1024;
        config.display.height = 768;
    }));
    auto manager = boot();
    ASSERT_NE(manager, nullptr);
    // No window shows the machine, so a web viewer gets the background display.
    manager->background = true;
    manager->acquireWebDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->backgroundDisplay() != nullptr; }, 30s));
    const auto display = std::dynamic_pointer_cast<HeadlessDisplay>(manager->backgroundDisplay());
    ASSERT_NE(display, nullptr);
    // The guest comes up in another mode first and a frame may be missing at all, so the wait asks
    // for a frame of the configured size before anything is captured.
    ASSERT_TRUE(waitUntil([&] {
        const auto frame = display->frameSource()->latestFrame();
        return frame && frame->width == 1024 && frame->height == 768;
    })) << "the guest never switched to 1024 x 768";

    const auto dump = bundle / "screen.ppm";
    // The emulator's own dump measures the screen independently of the manager, and both
    // screenshots must have its size.
    const auto dumped = test::commandOnQueue(manager->virtualMachine(), "screendump",
                                             {{"filename", dump.string()}});
    ASSERT_TRUE(dumped.success) << dumped.error;
    const auto dumpSize = test::ppmSize(dump);
    ASSERT_EQ(dumpSize, std::pair(1024, 768));

    // The capture hook is set only while a display exists; it is checked again after the release.
    ASSERT_TRUE(manager->captureScreenshotPng);
    // The result is delivered through the main queue, so the helper is given that queue to run
    // while it waits.
    const auto png = test::captureOnMainQueue(mainQueue, manager->captureScreenshotPng);
    ASSERT_TRUE(png) << "no PNG";
    // The leading bytes show the format, and decoding the image afterwards shows that the data is
    // complete.
    EXPECT_TRUE(startsWith(*png, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    const auto pngImage = decodeImage(*png);
    ASSERT_TRUE(pngImage);
    EXPECT_EQ(std::pair(pngImage->width, pngImage->height), *dumpSize);

    const auto jpeg = test::captureOnMainQueue(mainQueue, [&](ImageDataCompletion done) {
        manager->captureScreenshotJpeg(0.8, std::move(done));
    });
    ASSERT_TRUE(jpeg) << "no JPEG";
    EXPECT_TRUE(startsWith(*jpeg, {0xff, 0xd8, 0xff}));
    const auto jpegImage = decodeImage(*jpeg);
    ASSERT_TRUE(jpegImage);
    EXPECT_EQ(std::pair(jpegImage->width, jpegImage->height), *dumpSize);

    // Gives back what acquireWebDisplay() took. With no viewer left, the background display and
    // the capture hook must both go.
    manager->releaseWebDisplay();
    ASSERT_TRUE(waitUntil([&] { return manager->backgroundDisplay() == nullptr; }, 30s));
    EXPECT_FALSE(manager->captureScreenshotPng);
    // The test still holds `display`, so its destruction cannot be seen here. What can be checked
    // is that it has let go of the last frame.
    EXPECT_TRUE(waitUntil([&] { return !display->frameSource()->latestFrame(); }, 30s))
        << "the display still holds the screen";

    manager->stop({}, false);
    EXPECT_TRUE(waitUntil([&] { return manager->state() == MachineState::stopped; }));
}

TEST_F(ManagerBootTest, ABalloonTargetShrinksTheGuestsMemory) {
    ASSERT_NO_FATAL_FAILURE(reconfigure([](VirtualMachineConfig& config) {
        // Starts with 256 MB, so that the target of 128 MB lies clearly below it and the guest has
        // to hand memory back.
        config.cpuMemory.memorySize = 256;
        config.cpuMemory.memoryBalloon = true;
    }));
    auto manager = boot();
    ASSERT_NE(manager, nullptr);

    manager->setBalloonTarget(128);
    // The emulator reports the balloon in bytes while the manager takes megabytes: 128 MB is
    // 134217728 bytes.
    constexpr std::int64_t kTarget = 128 * 1024 * 1024;
    nlohmann::json balloon;
    // The emulator under TCG can be slow to hand the memory back when the host is busy.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto reply = test::commandOnQueue(manager->virtualMachine(), "query-balloon");
            if (reply.success) balloon = reply.value;
            return balloon.value("actual", std::int64_t{0}) == kTarget;
        },
        30s))
        << balloon.dump();
    // Recorded by a completion on the main queue, which may come after the guest's answer.
    EXPECT_TRUE(waitUntil([&] { return manager->balloonTargetMB() == 128; }, 30s))
        << "the balloon target was never recorded";
    EXPECT_EQ(manager->balloonTargetMB(), 128);
    // Read only after the target was recorded, so that the completion which logs the message has
    // run.
    const auto messages = logMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Memory balloon target set to 128 MB"),
              messages.end());

    manager->stop({}, false);
    EXPECT_TRUE(waitUntil([&] { return manager->state() == MachineState::stopped; }));
}

// USB sticks, passthrough devices and shared folders added to the running test guest.
class ManagerHotPlugBootTest : public ManagerBootTest {
protected:
    // Runs the USB operation and waits for its answer.
    std::optional<bool> await(
        const std::function<void(VirtualMachineManager::UsbCompletion)>& run) {
        // Answer and mutex are shared with the callback, which may run on another thread or after
        // the limit, when this call has returned. An operation that never answers gives an empty
        // value, which equals neither true nor false, so it fails whichever result a test expects.
        auto answer = std::make_shared<std::optional<bool>>();
        auto mutex = std::make_shared<std::mutex>();
        run([answer, mutex](bool success) {
            std::lock_guard lock(*mutex);
            *answer = success;
        });
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(*mutex);
                return answer->has_value();
            },
            30s))
            << "the USB operation never answered";
        std::lock_guard lock(*mutex);
        return *answer;
    }

    // One monitor command's "return" value.
    nlohmann::json monitor(VirtualMachineManager& manager, const std::string& command) {
        // Works like monitorCommand(), but waits with waitUntil(), so the main queue keeps running
        // meanwhile. A command that fails is a test failure here, and one without an answer gives
        // a null value.
        auto reply = std::make_shared<std::optional<MachineCommandReply>>();
        auto mutex = std::make_shared<std::mutex>();
        manager.vmQueue().async([&manager, command, reply, mutex] {
            manager.virtualMachine()->executeCommand(
                command, nullptr, [reply, mutex](const MachineCommandReply& answer) {
                    std::lock_guard lock(*mutex);
                    *reply = answer;
                });
        });
        EXPECT_TRUE(waitUntil(
            [&] {
                std::lock_guard lock(*mutex);
                return reply->has_value();
            },
            30s))
            << command << " was never answered";
        std::lock_guard lock(*mutex);
        EXPECT_TRUE(reply->has_value() && (*reply)->success) << command;
        return reply->has_value() ? (*reply)->value : nlohmann::json();
    }

    // The newline makes the guest's shell run the line. The console echoes what is typed, so
    // commands are written such that the awaited text does not appear in them.
    void type(VirtualMachineManager& manager, const std::string& line) {
        manager.terminalPipes()[0]->write(line + "\n");
    }

    std::filesystem::path makeStick(const std::string& name) {
        const auto path = bundles.path() / name;
        std::ofstream out(path, std::ios::binary);
        // The text is 16 bytes long, just what the guest reads back with a block of 16 bytes.
        out << "BRENNIX-USB-DISK";
        // Moves to the last byte of 64 MiB and writes a single zero, which gives the image its
        // full size without writing the space between.
        out.seekp(64 * 1024 * 1024 - 1);
        out.put('\0');
        return path;
    }
};

TEST_F(ManagerHotPlugBootTest, AStickIsReadByTheGuestAndLeavesNothingBehindWhenDetached) {
    auto manager = boot();
    ASSERT_NE(manager, nullptr);
    const auto stick = makeStick("stick.img");

    EXPECT_EQ(await([&](auto done) { manager->attachUSBDisk(stick, true, done); }), true)
        << ::testing::PrintToString(alerts.alerts());
    ASSERT_EQ(manager->usbDevices().size(), 1u);
    // The image lies in the bundles folder, and the device list names it relative to that folder.
    EXPECT_EQ(manager->usbDevices()[0].path, "stick.img");
    auto from = console.size();
    // The guest needs a moment to find the stick, so the command waits for the device before it
    // reads the first 16 bytes.
    type(*manager,
         "while ! [ -e /dev/sda ]; do sleep 1; done; dd if=/dev/sda bs=16 count=1 "
         "2>/dev/null; echo");
    EXPECT_TRUE(consoleShows("BRENNIX-USB-DISK", from, 30s)) << console.since(from);
    bool listedReadOnly = false;
    for (const auto& node : monitor(*manager, "query-named-block-nodes")) {
        // The flag comes from the emulator's own list of block nodes, so it shows how the image
        // was really opened. It stays false if the node is not found.
        if (node.value("node-name", "") == "usbdisk0") listedReadOnly = node.value("ro", false);
    }
    EXPECT_TRUE(listedReadOnly);

    EXPECT_EQ(await([&](auto done) { manager->detachUSBDisk(0, done); }), true);
    EXPECT_TRUE(manager->usbDevices().empty());
    from = console.size();
    // The shell joins the two quoted pieces into "SDA-GONE", while the echoed command keeps the
    // quotes between them, so the wait cannot be met by the input.
    type(*manager, "while [ -e /dev/sda ]; do sleep 1; done; echo \"SDA\"\"-GONE\"");
    EXPECT_TRUE(consoleShows("SDA-GONE", from, 30s)) << console.since(from);
    for (const auto& node : monitor(*manager, "query-named-block-nodes")) {
        EXPECT_NE(node.value("node-name", ""), "usbdisk0");
    }
    // Descriptor sets keep files open inside the emulator. An empty list shows that the detached
    // image is no longer held.
    EXPECT_EQ(monitor(*manager, "query-fdsets"), nlohmann::json::array());

    // A stick the guest writes to: the image holds the guest's bytes once detached.
    const auto writable = makeStick("rw.img");
    EXPECT_EQ(await([&](auto done) { manager->attachUSBDisk(writable, false, done); }), true);
    from = console.size();
    // One block of 512 bytes is skipped, so the text lands at offset 512. The sync comes before
    // the final echo, so the data has left the guest's cache when the test sees the word and
    // detaches.
    type(*manager,
         "while ! [ -e /dev/sda ]; do sleep 1; done; printf GUEST-WROTE | dd "
         "of=/dev/sda bs=512 seek=1 conv=notrunc 2>/dev/null; sync; echo "
         "\"WRITE\"\"-DONE\"");
    EXPECT_TRUE(consoleShows("WRITE-DONE", from, 30s)) << console.since(from);
    EXPECT_EQ(await([&](auto done) { manager->detachUSBDisk(0, done); }), true);
    std::ifstream in(writable, std::ios::binary);
    // Reads the 11 bytes of "GUEST-WROTE" from offset 512, where the guest put them.
    in.seekg(512);
    std::string written(11, '\0');
    in.read(written.data(), 11);
    EXPECT_EQ(written, "GUEST-WROTE");

    // Counted first, because only the alert for the missing image is of interest.
    const auto alertsBefore = alerts.alerts().size();
    EXPECT_EQ(
        await([&](auto done) { manager->attachUSBDisk(bundles.path() / "nope.img", true, done); }),
        false);
    const auto shown = alerts.alertsSince(alertsBefore);
    ASSERT_EQ(shown.size(), 1u);
    // The message names the image relative to the bundles folder, followed by the system's reason.
    EXPECT_EQ(shown[0].message, "Failed to attach: nope.img No such file or directory");
    EXPECT_TRUE(manager->usbDevices().empty());
}

TEST_F(ManagerHotPlugBootTest, APassthroughDeviceQemuCannotFindLeavesTheGuestRunning) {
    auto manager = boot();
    ASSERT_NE(manager, nullptr);
    HostUsbDevice device;
    device.busNumber = 9;
    device.registryID = usbRegistryID(9, 98);
    device.deviceAddress = 98;

    struct Case {
        std::uint8_t address;
        std::string message;
    };
    // The two addresses fail at different stages. Device 98 has no node, so opening it fails on
    // the host; 99 has one that opens, and the emulator then finds no USB device behind it.
    for (const auto& c : {Case{98,
                               "Failed to create USB passthrough device: No such file or "
                               "directory"},
                          Case{99,
                               "Failed to attach USB device: failed to find host usb "
                               "device 9:99"}}) {
        SCOPED_TRACE(c.message);
        device.deviceAddress = c.address;
        // The identifier is derived from bus and address, so it has to change along with the
        // address.
        device.registryID = usbRegistryID(9, c.address);
        const auto alertsBefore = alerts.alerts().size();
        EXPECT_EQ(
            await([&](auto done) { manager->attachUSBPassthrough(device, "Fake Stick", done); }),
            false);
        // The answer and the alert may arrive in either order, so the alert is waited for as well.
        ASSERT_TRUE(waitUntil([&] { return alerts.alerts().size() > alertsBefore; }, 30s));
        EXPECT_EQ(alerts.alertsSince(alertsBefore).at(0).message, c.message);
        EXPECT_TRUE(manager->usbPassthroughDevices().empty());
        EXPECT_EQ(manager->state(), MachineState::running);
    }
}

TEST_F(ManagerHotPlugBootTest, AFolderSharedAtRunTimeIsReadByTheGuestUntilDetached) {
    // Sharing a folder at run time needs user namespaces, which a host can forbid.
    if (!tcgHostCapabilities().sharesNamespace) {
        GTEST_SKIP() << "this host does not allow user namespaces";
    }
    auto manager = boot();
    ASSERT_NE(manager, nullptr);
    const auto folder = bundles.path() / "f";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "hello.txt") << "hello from host\n";

    EXPECT_EQ(await([&](auto done) {
                  manager->attachSharedFolder("rt", folder, false, std::nullopt, done);
              }),
              true)
        << ::testing::PrintToString(alerts.alerts());
    ASSERT_EQ(manager->runtimeSharedFolders().size(), 1u);
    auto from = console.size();
    // The guest mounts one 9p share, and the folder shared as "rt" shows up as a directory in it.
    // The && chain prints the file only if the mount worked.
    type(*manager,
         "mkdir -p /mnt/s && mount -t 9p -o trans=virtio,version=9p2000.L macOS "
         "/mnt/s && cat /mnt/s/rt/hello.txt");
    EXPECT_TRUE(consoleShows("hello from host", from, 30s)) << console.since(from);

    // Shared folders are detached by identifier, not by position as the USB disks are.
    const auto id = manager->runtimeSharedFolders()[0].id;
    EXPECT_EQ(await([&](auto done) { manager->detachSharedFolder(id, done); }), true);
    EXPECT_TRUE(manager->runtimeSharedFolders().empty());
    from = console.size();
    // The share stays mounted and only the "rt" directory must be gone. Then ls fails and the
    // shell prints the joined word.
    type(*manager, "ls /mnt/s/rt >/dev/null 2>&1 || echo \"RT\"\"-GONE\"");
    EXPECT_TRUE(consoleShows("RT-GONE", from, 30s)) << console.since(from);
    const auto messages = logMessages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Attached shared folder: rt"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Detached shared folder: rt"),
              messages.end());
}

// The host device that BRENNIX_TEST_USB_DEVICE=<bus>-<address> names, with its sysfs entry's
// vendor identifier; none when the variable is unset or names no device present.
struct LendableDevice {
    // Holds what an attach needs to know about the device, while `vendor` is what the guest is
    // searched for.
    HostUsbDevice device;
    std::string vendor;
};

// A file that is missing or cannot be read gives an empty string, which never equals a number, so
// such entries are passed over in the search below.
std::string firstLineOf(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::optional<LendableDevice> lendableDevice() {
    const char* named = std::getenv("BRENNIX_TEST_USB_DEVICE");
    unsigned bus = 0;
    unsigned address = 0;
    char end = 0;
    // The extra %c catches anything behind the address: "3-7" gives two conversions and is
    // accepted, "3-7x" gives three and "3" only one, and both are refused. Larger values than 255
    // would not fit the 8-bit fields that are filled below.
    if (!named || std::sscanf(named, "%u-%u%c", &bus, &address, &end) != 2 || bus > 255 ||
        address > 255) {
        return std::nullopt;
    }
    std::error_code error;
    // With the error code passed in, a host without this directory gives an empty loop instead of
    // an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error)) {
        if (firstLineOf(entry.path() / "busnum") != std::to_string(bus) ||
            firstLineOf(entry.path() / "devnum") != std::to_string(address)) {
            continue;
        }
        LendableDevice lendable;
        lendable.device.busNumber = static_cast<std::uint8_t>(bus);
        lendable.device.deviceAddress = static_cast<std::uint8_t>(address);
        lendable.device.registryID =
            usbRegistryID(lendable.device.busNumber, lendable.device.deviceAddress);
        // The name of the sysfs entry serves as the port path.
        lendable.device.portPath = entry.path().filename().string();
        lendable.vendor = firstLineOf(entry.path() / "idVendor");
        return lendable;
    }
    return std::nullopt;
}

// Lending a real device takes it from the host (a keyboard or security key included), so the
// test never picks one itself.
TEST_F(ManagerHotPlugBootTest, AHostDeviceNamedForTheTestIsLentToTheGuestAndGivenBack) {
    const auto lendable = lendableDevice();
    if (!lendable) {
        GTEST_SKIP() << "set BRENNIX_TEST_USB_DEVICE=<bus>-<address> to a USB device this host "
                        "may lend to a guest";
    }
    // Takes the place of the fixture's made-up device folder. The options are installed again
    // because SetUp() has already installed them with the old one.
    options.services.usbDeviceRoot = "/dev/bus/usb";
    installRuntime(*library, options);
    auto manager = boot();
    ASSERT_NE(manager, nullptr);
    const auto name = usbAccessoryDisplayName(lendable->device);
    // Compares whole lines, so the vendor identifier must match completely. The guest may name the
    // device differently from the host, so it is looked for by vendor in all entries.
    const auto seenInGuest = "grep -qx " + lendable->vendor + " /sys/bus/usb/devices/*/idVendor";

    EXPECT_EQ(
        await([&](auto done) { manager->attachUSBPassthrough(lendable->device, name, done); }),
        true)
        << ::testing::PrintToString(alerts.alerts());
    ASSERT_EQ(manager->usbPassthroughDevices().size(), 1u);
    auto from = console.size();
    // Repeats the search until the guest has noticed the device; the quoted pieces again keep the
    // echoed command from matching.
    type(*manager, "while ! " + seenInGuest + "; do sleep 1; done; echo \"LENT\"\"-SEEN\"");
    EXPECT_TRUE(consoleShows("LENT-SEEN", from, 30s)) << console.since(from);

    EXPECT_EQ(await([&](auto done) { manager->detachUSBPassthrough(0, done, false); }), true);
    EXPECT_TRUE(manager->usbPassthroughDevices().empty());
    from = console.size();
    type(*manager, "while " + seenInGuest + "; do sleep 1; done; echo \"LENT\"\"-GONE\"");
    EXPECT_TRUE(consoleShows("LENT-GONE", from, 30s)) << console.since(from);
    // Looks the device up on the host again, under the same bus and address, since the host may
    // take a moment to have it back.
    EXPECT_TRUE(waitUntil([&] { return lendableDevice().has_value(); }, 30s))
        << "the device did not come back to the host";
}

}  // namespace
}  // namespace brennix
