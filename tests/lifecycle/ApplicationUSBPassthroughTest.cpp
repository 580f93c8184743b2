/*
 * Checks the USB access the application offers over its library and passthrough manager: whether
 * it may be used, which devices and machines it lists, and how attach and detach answer. One
 * made-up keyboard is present and one machine is forced to running. Requests report through a
 * completion, so the tests drain the queues before they look at the answer.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/UserDefaultManager.h"
#include "lifecycle/ApplicationUSBPassthrough.h"
#include "runtime/ManagerTestFixture.h"
#include "runtime/USBPassthroughManager.h"
#include "support/PresentUsbDevices.h"

namespace brennix::test {
namespace {

// A device descriptor stores two-byte values low byte first, so 0xAC, 0x05 reads as 05AC.
HostUsbDevice keyboard() {
    // Bytes 8-11: vendor 05AC, product 12A8.
    return pluggedUsbDevice(1, 4, {18, 1, 0, 2, 0, 0, 0, 64, 0xAC, 0x05, 0xA8, 0x12});
}

class ApplicationUSBPassthroughTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        usbDeviceRoot = devices.path();
        std::filesystem::create_directories(devices / "001");
        // Bus 1 and address 4 of the keyboard give the path 001/004, so the device has a file
        // under the test's root.
        std::ofstream(devices / "001" / "004") << "";
        manager = makeManager();
        machine->forceState(MachineState::running);
        usb.startListening();
        drain();
        access.emplace(*library, usb);
    }

    // Runs the call, then both queues, and answers what its completion said.
    std::optional<bool> outcome(const std::function<void(std::function<void(bool)>)>& call) {
        std::optional<bool> answer;
        call([&](bool success) { answer = success; });
        drain();
        return answer;
    }

    TemporaryDirectory devices;
    std::shared_ptr<VirtualMachineManager> manager;
    USBPassthroughManager usb{std::make_shared<PresentUsbDevices>(std::vector{keyboard()})};
    std::optional<ApplicationUSBPassthrough> access;
};

TEST_F(ApplicationUSBPassthroughTest, UsableFollowsTheSettingAtEveryCall) {
    EXPECT_FALSE(access->usable());
    UserDefaultManager::shared().set("usbPassthroughEnabled", true);
    EXPECT_TRUE(access->usable());
    UserDefaultManager::shared().set("usbPassthroughEnabled", false);
    EXPECT_FALSE(access->usable());
}

TEST_F(ApplicationUSBPassthroughTest, ListsTheHostsDevicesAndWhatEachMachineHolds) {
    const USBAccessory accessory{keyboard().registryID, "USB Device (05AC:12A8)"};
    EXPECT_EQ(access->availableDevices(), std::vector{accessory});
    using Machines = std::vector<std::pair<std::string, std::vector<AttachedUSBDevice>>>;
    EXPECT_EQ(access->machines(), (Machines{{kName, {}}}));

    EXPECT_EQ(outcome([&](auto done) { access->attach(kName, accessory, done); }), true);
    EXPECT_EQ(access->machines(),
              (Machines{{kName, {{"USB Device (05AC:12A8)", keyboard().registryID}}}}));
    EXPECT_EQ(machine->calls().back().bus, 1);
    EXPECT_EQ(machine->calls().back().address, 4);

    // The device is named by its position in the machine's list; 0 is the one just attached.
    EXPECT_EQ(outcome([&](auto done) { access->detach(kName, 0, done); }), true);
    EXPECT_EQ(access->machines(), (Machines{{kName, {}}}));
}

TEST_F(ApplicationUSBPassthroughTest, WhatIsNoLongerThereAnswersFalseAtOnce) {
    const auto operationsBefore = machine->operations().size();
    EXPECT_EQ(outcome([&](auto done) { access->attach(kName, {999, "Gone"}, done); }), false);
    EXPECT_EQ(outcome([&](auto done) {
                  access->attach("nosuch", {keyboard().registryID, "Keyboard"}, done);
              }),
              false);
    EXPECT_EQ(outcome([&](auto done) { access->detach(kName, 3, done); }), false);
    EXPECT_EQ(outcome([&](auto done) { access->detach("nosuch", 0, done); }), false);
    // Unknown devices, unknown machines and an index past the empty list are turned down before
    // the machine is asked for anything.
    EXPECT_EQ(machine->operations().size(), operationsBefore);
}

}  // namespace
}  // namespace brennix::test
