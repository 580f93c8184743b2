#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MachineRoutesFixture.h"
#include "cli/e2e/ChildProcess.h"
#include "common/UUID.h"
#include "support/HeldPort.h"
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
        fixture_->addTestGuestMachine(kGuest, *guest,
                                      [this](VirtualMachineConfig& config) { configure(config); });
        beforeStart();
        ASSERT_TRUE(fixture_->start(BRENNIX_E2E_APP))
            << "brennix did not answer: " << fixture_->applicationErrors();
    }

    // The guest's configuration before it is written.
    virtual void configure(VirtualMachineConfig&) {}
    // The fixture is written and the application not started yet.
    virtual void beforeStart() {}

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

    // Stops the guest and waits until it is stopped: the application refuses to quit while a
    // machine is still stopping, which would hold the fixture's shutdown up for its whole limit.
    void stopGuest() const {
        EXPECT_EQ(zelk({"stop", kGuest}).status, 0);
        EXPECT_EQ(waitForState("stopped", 60s), "stopped") << fixture_->applicationErrors();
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

// The host's USB devices that can be lent: every device under /sys/bus/usb/devices that is not
// a hub (interfaces have a ":" in their names).
int hostUsbDeviceCount() {
    int count = 0;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator("/sys/bus/usb/devices", ignored)) {
        if (entry.path().filename().string().find(':') != std::string::npos) continue;
        std::ifstream in(entry.path() / "bDeviceClass");
        std::string deviceClass;
        if (in >> deviceClass && deviceClass != "09") ++count;
    }
    return count;
}

class ZelkGuestUsbTest : public ZelkGuestTest {
protected:
    void beforeStart() override { fixture_->writeSetting("usbPassthroughEnabled", true); }
};

TEST_F(ZelkGuestUsbTest, ARunningGuestListsTheHostsDevicesAndRefusesIndicesOutOfRange) {
    ASSERT_EQ(zelk({"start", kGuest}).status, 0);
    ASSERT_EQ(waitForState("running", 60s), "running") << fixture_->applicationErrors();

    const auto listed = fixture_->request("/vm/usb/list?name=guest");
    EXPECT_EQ(listed.json["result"], "success") << listed.body;
    EXPECT_EQ(listed.json["attached"], nlohmann::json::array());
    EXPECT_EQ(listed.json["inUse"], nlohmann::json::array());
    std::ifstream log(fixture_->logFile());
    const std::string records{std::istreambuf_iterator<char>(log), {}};
    const bool listening =
        records.find("USB passthrough listener failed: ") == std::string::npos;
    const int count = listening ? hostUsbDeviceCount() : 0;
    ASSERT_EQ(listed.json["available"].size(), static_cast<std::size_t>(count)) << listed.body;
    for (const auto& device : listed.json["available"]) {
        EXPECT_TRUE(device.contains("index") && device.contains("name") &&
                    device.contains("registryID"))
            << device;
    }

    const auto cli = zelk({"usb", "list", kGuest});
    EXPECT_EQ(cli.status, 0) << cli.err;
    EXPECT_NE(cli.out.find("(none)"), std::string::npos) << cli.out;

    const auto index = std::to_string(count);
    EXPECT_EQ(fixture_->request("/vm/usb/attach?name=guest&index=" + index).json["message"],
              "Device index " + index + " out of range");
    EXPECT_EQ(fixture_->request("/vm/usb/detach?name=guest&index=0").json["message"],
              "Device index 0 out of range");
    stopGuest();
}

// Lending a real device takes it from the host, so only the one BRENNIX_TEST_USB_DEVICE names
// is used, and only when the application lists it.
TEST_F(ZelkGuestUsbTest, ADeviceNamedForTheTestIsAttachedAndDetachedOverTheRoutes) {
    const std::string skip =
        "set BRENNIX_TEST_USB_DEVICE=<bus>-<address> to a USB device this host may lend to a "
        "guest";
    const char* named = std::getenv("BRENNIX_TEST_USB_DEVICE");
    unsigned bus = 0;
    unsigned address = 0;
    char end = 0;
    if (!named || std::sscanf(named, "%u-%u%c", &bus, &address, &end) != 2) GTEST_SKIP() << skip;
    ASSERT_EQ(zelk({"start", kGuest}).status, 0);
    ASSERT_EQ(waitForState("running", 60s), "running") << fixture_->applicationErrors();

    const std::uint64_t registryID = (std::uint64_t{bus} << 32) + address;
    std::optional<std::string> name;
    std::string index;
    const auto listed = fixture_->request("/vm/usb/list?name=guest");
    for (const auto& device : listed.json["available"]) {
        if (device["registryID"] != registryID) continue;
        name = device["name"].get<std::string>();
        index = std::to_string(device["index"].get<int>());
    }
    if (!name) {
        stopGuest();
        GTEST_SKIP() << skip << " (" << named << " is not listed: " << listed.body << ")";
    }

    EXPECT_EQ(fixture_->request("/vm/usb/attach?name=guest&index=" + index).json["message"],
              "USB device '" + *name + "' attached to 'guest'");
    const auto attached = fixture_->request("/vm/usb/list?name=guest").json["attached"];
    ASSERT_EQ(attached.size(), 1u) << attached;
    EXPECT_EQ(attached[0]["registryID"], registryID);
    EXPECT_EQ(fixture_->request("/vm/usb/detach?name=guest&index=0").json["message"],
              "USB device '" + *name + "' detached from 'guest'");
    stopGuest();
}

// A forward whose host port another program holds is left out when the guest starts, and the
// machine's log, its rule list (over REST and in zelk's table, whose columns stay as they are)
// and its info say why; the other forward is set up.
class ZelkGuestForwardTest : public ZelkGuestTest {
protected:
    void configure(VirtualMachineConfig& config) override {
        const auto rule = [](const std::string& name, std::int64_t host, std::int64_t guest) {
            PortForwardingRule made;
            made.id = common::UUID::random();
            made.name = name;
            made.hostPort = host;
            made.guestPort = guest;
            return made;
        };
        Network adapter = Network::initDefault();
        adapter.name = "Ethernet";
        adapter.type = "lab";
        adapter.macAddress = "02:00:00:00:00:41";
        adapter.ipSuffix = 20;
        adapter.portForwardingRules = {rule("web", held.port(), 80), rule("ssh", open, 22)};
        config.networks = {adapter};
    }

    void beforeStart() override {
        fixture_->writeNetworks({{"lab", NetworkType::shared, "192.168.70.0"}});
    }

    const HeldPort held;
    const int open = freePort();
};

TEST_F(ZelkGuestForwardTest, AForwardWhosePortIsTakenSaysWhyEverywhere) {
    ASSERT_EQ(zelk({"start", kGuest}).status, 0);
    ASSERT_EQ(waitForState("running", 60s), "running") << fixture_->applicationErrors();
    const std::string port = std::to_string(held.port());
    const std::string reason = "host port " + port + " is already in use";

    // The machine's log, once the start has set its forwards up.
    const std::string logged = "Port Forwarding failed for host:" + port +
                               " -> VM(192.168.70.20):80 (TCP): " + reason;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string logs;
    while (logs.find(logged) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        logs = fixture_->request("/vm/logs?name=guest").body;
    }
    EXPECT_NE(logs.find(logged), std::string::npos) << logs;

    const auto rules = fixture_->request("/vm/network/pf/list?name=guest&net=Ethernet").json;
    ASSERT_EQ(rules["rules"].size(), 2u) << rules;
    EXPECT_EQ(rules["rules"][0]["problem"], "not set up: " + reason);
    EXPECT_FALSE(rules["rules"][1].contains("problem")) << rules;

    EXPECT_EQ(fixture_->request("/vm/info?name=guest").json["portForwarding"],
              "Ethernet: web " + port + "\u2192" + "80/TCP (not set up: " + reason + "), ssh " +
                  std::to_string(open) + "\u2192" + "22/TCP");

    const auto table = zelk({"config", "network", "pf-list", kGuest, "--net", "Ethernet"});
    EXPECT_EQ(table.status, 0) << table.err;
    const auto pad = [](const std::string& text, std::size_t width) {
        return text + std::string(width - text.size(), ' ');
    };
    const auto id = [&](std::size_t index) {
        return rules["rules"][index]["id"].get<std::string>();
    };
    EXPECT_EQ(table.out, pad("NAME", 16) + pad("UUID", 38) + "HOST PORT   GUEST PORT  PROTOCOL\n" +
                             pad("web", 16) + pad(id(0), 38) + pad(port, 12) + pad("80", 12) +
                             "TCP\n" + pad("ssh", 16) + pad(id(1), 38) +
                             pad(std::to_string(open), 12) + pad("22", 12) + "TCP\n" +
                             "2 rule(s)\nweb: not set up: " + reason + "\n");
    stopGuest();

    // A stopped machine has no refusals left to tell.
    const auto stopped = fixture_->request("/vm/network/pf/list?name=guest&net=Ethernet").json;
    EXPECT_FALSE(stopped["rules"][0].contains("problem")) << stopped;
}

// A machine kept on disk under a padded name ("solo" + U+00A0, from before names were trimmed)
// beside the guest: zelk lists it, starts and stops it by its exact name and leaves the guest
// alone; the padded names of other machines can no longer be made.
class ZelkPaddedNameTest : public ZelkGuestTest {
protected:
    static constexpr const char* kPadded = "solo\xc2\xa0";

    void beforeStart() override {
        if (const auto guest = findTestGuest()) fixture_->addTestGuestMachine(kPadded, *guest);
    }

    std::string statusOf(const std::string& name) const {
        const auto status = zelk({"status", name});
        return status.out + status.err;
    }
};

TEST_F(ZelkPaddedNameTest, APaddedBundleIsReachedByItsExactNameAndNoPaddedNameIsMade) {
    // The fixture's machine "broken", whose configuration does not read, is listed with why,
    // which fails the run; the table is printed all the same.
    const auto listed = zelk({"list"});
    EXPECT_EQ(listed.status, 1) << listed.err;
    EXPECT_NE(listed.out.find("❌ broken: "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find(std::string(" ") + kPadded + " "), std::string::npos) << listed.out;

    const auto started = zelk({"start", kPadded});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out,
              "Request completed successfully.\nStarted " + std::string(kPadded) + "\n");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (statusOf(kPadded).find("running") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_NE(statusOf(kPadded).find("running"), std::string::npos) << statusOf(kPadded);
    EXPECT_NE(statusOf(kGuest).find("stopped"), std::string::npos) << statusOf(kGuest);

    const auto stopped = zelk({"stop", kPadded});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out,
              "Request completed successfully.\nStopped " + std::string(kPadded) + "\n");
    ASSERT_TRUE(fixture_->stopMachine(kPadded, 60s)) << fixture_->applicationErrors();

    // Names a client makes are trimmed, and one a listed machine trims to is taken.
    const std::string em = "\xe2\x80\x83";  // U+2003 EM SPACE
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"rename", "delta", kGuest + em}, "A Virtual Machine with the name \"guest\" already exists."},
        {{"rename", "delta", "solo"}, "A Virtual Machine with the name \"solo\" already exists."},
        {{"clone", "delta", "alpha\xc2\xa0"}, "VM with name alpha already exists"},
        {{"create", "delta\t", "--os", "linux", "--cpu", "1", "--memory", "512", "--disk", "1",
          "--image", "debian.iso"},
         "VM 'delta' already exists"},
    };
    for (const auto& [arguments, message] : refused) {
        const auto run = zelk(arguments);
        EXPECT_EQ(run.status, 1) << arguments.front() << ": " << run.out;
        EXPECT_EQ(run.out, "Request errored.\n" + message + "\n") << arguments.front();
    }
    const auto after = zelk({"list"});
    for (const std::string& padded : {kGuest + em, std::string("alpha\xc2\xa0"), std::string("delta\t")}) {
        EXPECT_EQ(after.out.find(padded), std::string::npos) << after.out;
    }
    EXPECT_NE(after.out.find(" delta "), std::string::npos) << after.out;
}

}  // namespace
}  // namespace brennix::test
