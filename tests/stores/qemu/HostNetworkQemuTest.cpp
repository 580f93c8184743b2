/*
 * Runs machines under QEMU's TCG emulation and checks host networking from a listening port on the
 * host down to bytes in a disk image. The fixture registers one shared network, writes machine
 * configurations and starts a machine on its own queue, whose start outcome reaches the test
 * through a promise waited on with a limit. One test stops the start early and compares the
 * recorded forwards with the kernel's socket table and the logs; the other drives a linked clone
 * through its console shell. Start, test bodies and teardown share the machine and its queue, and
 * the machine is destroyed on that queue.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LayerTestFixture.h"
#include "common/Digest.h"
#include "core/BundleLayout.h"
#include "core/UserDefaultManager.h"
#include "platform/diskimage/QemuImg.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuMachine.h"
#include "runtime/MachineBuilder.h"
#include "stores/HostForwarding.h"
#include "stores/LinkedCloneManager.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"
#include "support/ConsoleText.h"
#include "support/HeldPort.h"
#include "support/TestGuest.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using test::LayerTest;
using test::readText;
using test::writeText;

constexpr auto kLimit = test::kTestGuestBootLimit;
// The first octet, 0x52, has the locally administered bit set and the multicast bit clear, so the
// address is a valid unicast one that claims no vendor.
constexpr const char* kMAC = "52:54:00:12:34:56";
using test::ConsoleText;
using test::kTestGuestMarker;
using test::tcgHostCapabilities;
using test::HeldPort;
using test::freePort;

// Whether /proc/net/tcp lists a listening socket on `address` (as the file writes it, for
// example "0100007F" for 127.0.0.1) at `port`.
bool listening(const std::string& address, int port) {
    char local[32];
    std::snprintf(local, sizeof local, "%s:%04X", address.c_str(), port);
    std::istringstream lines(readText("/proc/net/tcp"));
    for (std::string line; std::getline(lines, line);) {
        // The table's heading line is parsed too; its second word is a column title, which cannot
        // equal an address.
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state;
        fields >> slot >> localAddress >> remoteAddress >> state;
        // State 0A is LISTEN. An established connection on the same port carries another state and
        // does not count.
        if (localAddress == local && state == "0A") return true;
    }
    return false;
}

// The line a TCP server at 127.0.0.1:`port` sends first, or "" when none answers in time.
std::string readLineFrom(int port, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Every round opens a new connection, because the server in the guest may not be listening yet
    // when the first one is made.
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The guest answers a connection its server took, however slowly; one that nobody
        // takes in the guest is closed at once.
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(
            deadline - std::chrono::steady_clock::now());
        // A zero timeout would mean waiting forever, so the remaining time, cut to whole seconds,
        // is raised to at least one: 0.9 s left becomes 0 and then 1. The last read may therefore
        // run slightly past the deadline.
        timeval timeout{std::max<time_t>(left.count(), 1), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string text;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            char buffer[256];
            ssize_t count = 0;
            // TCP may deliver the line in pieces, so reading goes on until a newline, the end of
            // the stream or the timeout.
            while (text.find('\n') == std::string::npos &&
                   (count = ::read(fd, buffer, sizeof buffer)) > 0) {
                text.append(buffer, static_cast<std::size_t>(count));
            }
        }
        ::close(fd);
        // Text without a newline is dropped and the next round starts afresh, so a partial line is
        // never returned.
        if (text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
        std::this_thread::sleep_for(500ms);
    }
    return {};
}

// Lets a test wait for the guest to stop. A promise takes one value, so a second stop reported to
// the same delegate would throw std::future_error.
class RecordingDelegate : public MachineDelegate {
public:
    void guestDidStop() override { stopped.set_value(); }
    // Errors are not recorded, so a test waiting for the stop sees only its time limit run out.
    void didStopWithError(const std::string&) override {}
    std::promise<void> stopped;
};

// Machines on a Shared host network "lab" (10.0.1.0/24), built the way the application builds
// them: the library, the stores' seams and QEMU under TCG with the test guest.
class HostNetworkQemuTest : public LayerTest {
protected:
    void SetUp() override {
        LayerTest::SetUp();
        const auto found = test::findTestGuest();
        // Leaves the network and the context unset. TearDown still runs, and a null machine keeps
        // it from touching the null queue.
        if (!found) return;
        guest = *found;

        NetworkConfig lab;
        lab.name = "lab";
        lab.type = NetworkType::shared;
        lab.subnet = "10.0.1.0";
        NetworkStore::shared().setNetworks({lab});
        NetworkManager::shared().setConfigManager(&lib());
        NetworkManager::shared().resetNetworkNamed("lab");
        context.bundlesFolder = folder();
        context.host = tcgHostCapabilities();
        // An empty list keeps the result independent of the interfaces the host happens to have.
        context.bridges = [] { return std::vector<BridgedInterface>{}; };
        connectStores(context, lib());
    }
    void TearDown() override {
        // Runs synchronously, so the machine is gone before the network and the library are taken
        // away. A non-null machine implies a queue, since startMachine sets the queue first.
        if (machine) queue->sync([&] { machine.reset(); });
        NetworkManager::shared().resetNetworkNamed("lab");
        NetworkManager::shared().setConfigManager(nullptr);
        NetworkStore::shared().setNetworks({});
        LayerTest::TearDown();
    }

    // A machine booting the test guest with a shell on its console and one adapter on "lab"
    // with host number 20 and the given forwards to guest port 80.
    VirtualMachineConfig guestMachine(const std::string& name, std::vector<std::int64_t> disks,
                                      const std::vector<int>& hostPorts) {
        return writeMachine(name, disks, [&](VirtualMachineConfig& config) {
            test::bootTestGuest(config);
            Network adapter = Network::initDefault();
            adapter.type = "lab";
            adapter.macAddress = kMAC;
            adapter.ipSuffix = 20;
            for (const int port : hostPorts) {
                PortForwardingRule rule;
                rule.hostPort = port;
                rule.guestPort = 80;
                adapter.portForwardingRules.push_back(rule);
            }
            config.networks = {adapter};
            test::copyTestGuest(guest, bundle(name));
        });
    }
    // The start is asynchronous and its outcome arrives in `started`, which is held by reference
    // and must outlive the callback.
    void startMachine(const std::string& name, MachineStartHook hook,
                      std::promise<Outcome>& started) {
        const auto config = lib().configRead(name);
        // A failed assertion leaves only this helper: the caller goes on, and `started` is never
        // set.
        ASSERT_TRUE(config);
        auto built = buildMachineSpec(context, name, *config, OperationSource::ui);
        ASSERT_TRUE(built) << "see the alerts";
        pipes = std::move(built->terminalPipes);
        queue = std::make_shared<MachineQueue>(name);
        machine = std::make_unique<QemuMachine>(std::move(built->spec), queue,
                                                tcgHostCapabilities(), name);
        // The delegate is in place before the start is queued, so no event of the machine can
        // precede it.
        queue->sync([&] { machine->setDelegate(delegate); });
        queue->async([this, hook, &started] {
            machine->start(hook,
                           [&started](const Outcome& outcome) { started.set_value(outcome); });
        });
    }

    std::filesystem::path guest;
    MachineBuildContext context;
    std::shared_ptr<MachineQueue> queue;
    std::unique_ptr<QemuMachine> machine;
    std::vector<std::shared_ptr<TerminalPipes>> pipes;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

// QEMU waits before its first instruction (-S) while the forwards are added and inspected; the
// start then fails on purpose, so that no guest ever runs.
TEST_F(HostNetworkQemuTest, ForwardsListenOnTheHostAndABusyPortIsSkipped) {
    for (const bool external : {false, true}) {
        SCOPED_TRACE(external ? "external access" : "local access");
        UserDefaultManager::shared().set("externalAccess", external);
        NetworkManager::shared().resetNetworkNamed("lab");
        // Holds its port until the end of the pass, so that QEMU's attempt to listen there is
        // refused.
        HeldPort busy;
        const int open = freePort();
        guestMachine("vm", {}, {open, busy.port()});

        struct Seen {
            bool listening = false;
            std::string status;
        };
        // Shared because the hook is stored as a copyable callable, while a promise can only be
        // moved.
        auto seen = std::make_shared<std::promise<Seen>>();
        const auto active = std::make_shared<ActiveHostForwards>();
        const auto forwards = hostForwardsStartHook(*lib().configRead("vm"), active);
        const std::string address = external ? "00000000" : "0100007F";
        MachineStartHook hook = [forwards, seen, address, open](Machine& m,
                                                                MachineCompletion done) {
            // The forwards' own outcome is ignored here; the refusal is checked through `active`
            // and the log instead.
            forwards(m, [&m, seen, address, open, done](const Outcome&) {
                const bool found = listening(address, open);
                m.executeCommand("query-status", nullptr,
                                 [seen, found, done](const MachineCommandReply& reply) {
                                     seen->set_value({found, reply.value.value("status", "")});
                                     // Completing with a failure ends the start, and the same text
                                     // must come back as the start's outcome below.
                                     done(Outcome::failure("inspected"));
                                 });
            });
        };
        std::promise<Outcome> started;
        startMachine("vm", hook, started);
        auto seenFuture = seen->get_future();
        ASSERT_EQ(seenFuture.wait_for(kLimit), std::future_status::ready);
        const Seen result = seenFuture.get();
        EXPECT_TRUE(result.listening);
        EXPECT_EQ(result.status, "prelaunch");  // QEMU runs on after the refused forward
        auto startedFuture = started.get_future();
        ASSERT_EQ(startedFuture.wait_for(kLimit), std::future_status::ready);
        EXPECT_EQ(startedFuture.get(), Outcome::failure("inspected"));

        const std::string bind = external ? "0.0.0.0" : "127.0.0.1";
        EXPECT_TRUE(logged("Brennix", "Port Forwarding set: host:" + std::to_string(open) +
                                          " -> VM(10.0.1.20):80"));
        // The refusal is the machine's, with the reason the emulator's answer leaves out.
        const std::string busyPort = std::to_string(busy.port());
        EXPECT_TRUE(logged("vm", "Port Forwarding failed for host:" + busyPort +
                                     " -> VM(10.0.1.20):80 (TCP): host port " + busyPort +
                                     " is already in use"));
        // Only the forward the emulator accepted counts as active.
        const auto accepted = active->snapshot();
        ASSERT_EQ(accepted.size(), 1u);
        EXPECT_EQ(accepted[0].hostPort, open);
        EXPECT_EQ(accepted[0].bindAddress, bind);
        const auto refused = active->refusals();
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].netdevId, "net0");
        EXPECT_EQ(refused[0].forward.hostPort, busy.port());
        EXPECT_EQ(refused[0].reason, "host port " + busyPort + " is already in use");
        // Destroyed here on its own queue; otherwise the next startMachine would replace the queue
        // first and destroy the old machine outside it.
        queue->sync([&] { machine.reset(); });
        std::filesystem::remove_all(bundle("vm"));
    }
}

std::string sha256Of(const std::filesystem::path& path) {
    return common::sha256Hex(readText(path));
}

// Follows one marker down from the parent's disk into the clone's guest and another from the guest
// into the clone's overlay, and requires that the parent's files stay byte for byte the same.
TEST_F(HostNetworkQemuTest, ALinkedCloneBootsOnItsParentsDisk) {
    const int port = freePort();
    const auto parent = guestMachine("base", {64 * kMiB}, {port});
    const Disk& disk = parent.disks[0];
    {
        // Opening for both input and output keeps the existing image; output alone would truncate
        // it to nothing.
        std::fstream image(diskImagePath(bundle("base"), disk.id),
                           std::ios::binary | std::ios::in | std::ios::out);
        image << "BRENNIX-PARENT";
    }
    ASSERT_EQ(LinkedCloneManager(lib().openedTarget("base"), lib())
                  .createLinkedClone("web", false, std::nullopt),
              Outcome::ok("Linked clone 'web' created successfully!"));
    mainQueue.runPending();
    // guestMachine copied the guest into the parent's bundle only, so the clone gets its own copy.
    test::copyTestGuest(guest, bundle("web"));
    // Taken after the clone exists, so only changes made while it runs count. Comparing whole maps
    // also catches checkpoint files that appear or vanish.
    std::map<std::string, std::string> parentFiles;
    parentFiles["base"] = sha256Of(diskImagePath(bundle("base"), disk.id));
    for (const auto& entry : std::filesystem::directory_iterator(checkpoints("base"))) {
        parentFiles[entry.path().filename()] = sha256Of(entry.path());
    }

    std::promise<Outcome> started;
    startMachine("web", hostForwardsStartHook(*lib().configRead("web")), started);
    ASSERT_EQ(pipes.size(), 1u);
    ConsoleText console;
    // Whatever subscribe returns is appended too, so it counts as console text.
    console.append(pipes[0]->subscribe("test", console.handler()));
    auto startedFuture = started.get_future();
    ASSERT_EQ(startedFuture.wait_for(kLimit), std::future_status::ready);
    ASSERT_EQ(startedFuture.get(), Outcome::ok());
    ASSERT_TRUE(console.waitFor(kTestGuestMarker, kLimit)) << console.text();

    // Reads exactly the marker's 14 bytes. The typed command does not contain the marker, so a
    // terminal echo cannot satisfy the wait.
    pipes[0]->write("dd if=/dev/vda bs=14 count=1 2>/dev/null; echo\n");
    EXPECT_TRUE(console.waitFor("BRENNIX-PARENT", 60s)) << console.text();
    // Writes at offset 1 MiB, clear of the parent's marker. The echoed command shows the sum
    // unevaluated; only the shell that ran it prints written-42.
    pipes[0]->write(
        "printf BRENNIX-CLONE | dd of=/dev/vda bs=1M seek=1 conv=notrunc 2>/dev/null; sync; "
        "echo written-$((40 + 2))\n");
    EXPECT_TRUE(console.waitFor("written-42", 60s)) << console.text();
    // Up to 30 tries one second apart stay within the 60 s wait, and -n makes the client give up
    // instead of retrying on.
    pipes[0]->write("udhcpc -i eth0 -n -q -t 30 -T 1; ip -4 addr show eth0\n");
    EXPECT_TRUE(console.waitFor("inet 10.0.1.20", 60s)) << console.text();
    // nc serves a single connection and then exits, so served-42 shows that the exchange ended in
    // the guest as well.
    pipes[0]->write("echo served-by-the-clone | nc -l -p 80; echo served-$((40 + 2))\n");
    EXPECT_EQ(readLineFrom(port, 60s), "served-by-the-clone");
    EXPECT_TRUE(console.waitFor("served-42", 60s)) << console.text();
    pipes[0]->write("poweroff -f\n");
    // The images are read only after the guest has stopped, so its writes cannot race with the
    // digests or the conversion.
    EXPECT_EQ(delegate->stopped.get_future().wait_for(kLimit), std::future_status::ready);

    // The parent's files are as they were; the clone's chain holds what the guest wrote.
    std::map<std::string, std::string> after;
    after["base"] = sha256Of(diskImagePath(bundle("base"), disk.id));
    for (const auto& entry : std::filesystem::directory_iterator(checkpoints("base"))) {
        after[entry.path().filename()] = sha256Of(entry.path());
    }
    EXPECT_EQ(after, parentFiles);
    const auto converted = folder() / "web.raw";
    // Converting flattens the overlay and its backing files into one raw image, where file offsets
    // equal the guest's disk offsets.
    const auto result =
        runQemuImg({"convert", "-f", "qcow2", "-O", "raw",
                    activeOverlayPath(bundle("web"), disk.id).string(), converted.string()});
    ASSERT_EQ(result.exitCode, 0) << result.errorOutput;
    // 13 is the length of the clone's marker, found at the offset dd reached with seek=1 and 1 MiB
    // blocks.
    EXPECT_EQ(readText(converted).substr(kMiB, 13), "BRENNIX-CLONE");
    EXPECT_EQ(readText(converted).substr(0, 14), "BRENNIX-PARENT");
}

}  // namespace
}  // namespace brennix
