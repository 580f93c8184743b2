/*
 * Checks how port forwards reach a machine as monitor commands, and what is logged and kept when
 * one is refused. A fake machine records the calls and gives scripted answers, and its work waits
 * in a manual queue: a test scripts the answer, starts the call, runs the queue and only then
 * looks at command lines, outcomes and log. The last test sends no command; it derives the
 * forwards from a written configuration and a network store.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LayerTestFixture.h"
#include "stores/HostForwarding.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"
#include "support/FakeMachine.h"
#include "support/HeldPort.h"
#include "support/ManualMachineQueue.h"

namespace brennix {
namespace {

using test::FakeMachine;
using test::FakeMachineOperation;
using test::LayerTest;
using test::ManualMachineQueue;

class HostForwardingTest : public LayerTest {
protected:
    static MachineSpec spec() {
        MachineSpec spec;
        spec.cpuCount = 1;
        spec.memorySize = 256ull << 20;
        return spec;
    }
    // Keeps the order in which the machine recorded its calls. A command of another name fails the
    // test, but its line is still collected, so the later comparison shows it too.
    std::vector<std::string> commandLines() const {
        std::vector<std::string> lines;
        for (const auto& call : machine.calls()) {
            if (call.operation == FakeMachineOperation::command) {
                EXPECT_EQ(call.command, "human-monitor-command");
                lines.push_back(call.arguments["command-line"]);
            }
        }
        return lines;
    }
    static std::vector<HostForward> forwards() {
        return {{PortForwardingProtocol::tcp, "127.0.0.1", 8080, "10.0.1.20", 80},
                {PortForwardingProtocol::udp, "127.0.0.1", 8053, "10.0.1.20", 53}};
    }

    std::shared_ptr<ManualMachineQueue> queue = std::make_shared<ManualMachineQueue>();
    // Takes `queue` in its initialiser, so it must stay declared after it: members are built in
    // declaration order, and the other way round it would copy a pointer not yet constructed.
    FakeMachine machine{spec(), queue};
};

TEST_F(HostForwardingTest, EachForwardIsAddedToTheNetdevAndLogged) {
    // Success with an empty text means the forward was accepted. The next test scripts the same
    // success flag with a text, and that counts as a refusal.
    machine.scriptCommand("human-monitor-command", {true, "", {}});
    std::vector<Outcome> done;
    applyHostForwards(machine, "net1", forwards(),
                      [&](const Outcome& outcome) { done.push_back(outcome); });
    queue->runPending();
    // Two forwards give one outcome, reported once for the whole list.
    EXPECT_EQ(done, std::vector<Outcome>{Outcome::ok()});
    EXPECT_EQ(commandLines(),
              (std::vector<std::string>{"hostfwd_add net1 tcp:127.0.0.1:8080-10.0.1.20:80",
                                        "hostfwd_add net1 udp:127.0.0.1:8053-10.0.1.20:53"}));
    // No log name was passed, so the lines go under "Brennix"; the hook in the next test is given
    // "vm" and logs there.
    EXPECT_TRUE(logged("Brennix", "Port Forwarding set: host:8080 -> VM(10.0.1.20):80"));
    EXPECT_TRUE(logged("Brennix", "Port Forwarding set: host:8053 -> VM(10.0.1.20):53"));
}

// A refused forward is the machine's: logged under it with the reason the host gives when it
// binds the same port (the emulator's answer names none), and kept with that reason.
TEST_F(HostForwardingTest, AForwardTheEmulatorRefusesIsLoggedWithItsReasonAndTheStartGoesOn) {
    // Must live to the end of the test: both the hook and the later direct call expect this port
    // to be found in use.
    const test::HeldPort held;
    const int free = test::freePort();
    const HostForward busy{PortForwardingProtocol::tcp, "127.0.0.1", held.port(), "10.0.1.20", 80};
    const HostForward dns{PortForwardingProtocol::udp, "127.0.0.1", free, "10.0.1.20", 53};
    machine.scriptCommand("human-monitor-command", {true, "Could not set up host forwarding rule\r\n", {}});
    std::vector<Outcome> done;
    const auto active = std::make_shared<ActiveHostForwards>();
    // Two adapters with one refused forward each show that a refusal on net0 does not keep net2
    // from being tried.
    const auto hook = hostForwardsStartHook({{"net0", {busy}}, {"net2", {dns}}}, active, "vm");
    hook(machine, [&](const Outcome& outcome) { done.push_back(outcome); });
    queue->runPending();
    EXPECT_EQ(done, std::vector<Outcome>{Outcome::ok()});
    EXPECT_EQ(commandLines(), (std::vector<std::string>{"hostfwd_add net0 " + busy.rule(),
                                                        "hostfwd_add net2 " + dns.rule()}));
    const std::string heldPort = std::to_string(held.port());
    const std::string inUse = "host port " + heldPort + " is already in use";
    EXPECT_TRUE(logged("vm", "Port Forwarding failed for host:" + heldPort +
                                 " -> VM(10.0.1.20):80 (TCP): " + inUse));
    // A port the host can bind after all keeps the emulator's answer.
    EXPECT_TRUE(logged("vm", "Port Forwarding failed for host:" + std::to_string(free) +
                                 " -> VM(10.0.1.20):53 (UDP): Could not set up host forwarding rule"));
    // The line end of the emulator's answer is gone from the stored reason, as it is from the log.
    EXPECT_EQ(active->refusals(),
              (std::vector<RefusedHostForward>{
                  {"net0", busy, inUse}, {"net2", dns, "Could not set up host forwarding rule"}}));
    EXPECT_TRUE(active->snapshot().empty());

    // Here the command itself fails, yet the port's own reason is still logged rather than
    // "monitor gone". The completion callback is left empty.
    machine.scriptCommand("human-monitor-command", {false, nullptr, "monitor gone"});
    applyHostForwards(machine, "net0", {busy}, {});
    queue->runPending();
    EXPECT_TRUE(logged("Brennix", "Port Forwarding failed for host:" + heldPort +
                                      " -> VM(10.0.1.20):80 (TCP): " + inUse));
}

TEST_F(HostForwardingTest, AMachinesForwardsComeFromItsLiveNetworks) {
    NetworkStore store;
    NetworkManager manager(store);
    manager.setConfigManager(&lib());
    NetworkConfig lab;
    lab.name = "lab";
    lab.subnet = "10.0.1.0";
    store.setNetworks({lab});
    PortForwardingRule web;
    web.hostPort = 8080;
    web.guestPort = 80;
    const auto config = writeMachine("vm", {}, [&](VirtualMachineConfig& c) {
        Network nat = Network::initDefault();
        nat.macAddress = "02:00:00:00:00:0a";
        nat.portForwardingRules = {web};  // added through the REST interface: never bound
        Network onLab = Network::initDefault();
        onLab.type = "lab";
        onLab.ipSuffix = 20;
        onLab.portForwardingRules = {web};
        c.networks = {nat, onLab};
    });
    const auto adapters = hostForwards(config, manager);
    ASSERT_EQ(adapters.size(), 1u);
    // The id follows the adapter's place in the configuration, not in the result: the NAT adapter
    // at index 0 is left out, and the lab adapter at index 1 stays net1.
    EXPECT_EQ(adapters[0].netdevId, "net1");
    ASSERT_EQ(adapters[0].forwards.size(), 1u);
    EXPECT_EQ(adapters[0].forwards[0].rule(), "tcp:127.0.0.1:8080-10.0.1.20:80");
    // The log counts adapters from 1, so "Network 1" is the one at index 0.
    EXPECT_TRUE(logged("vm",
                       "Port forwarding of adapter Network 1 (02:00:00:00:00:0a) is not set "
                       "up: the adapter is not on a custom host network (\"Default (NAT)\")"));
    manager.setConfigManager(nullptr);
}

}  // namespace
}  // namespace brennix
