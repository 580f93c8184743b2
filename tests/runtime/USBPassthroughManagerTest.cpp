#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ManagerTestFixture.h"
#include "core/BundleLayout.h"
#include "library/DockMenu.h"
#include "runtime/USBPassthroughManager.h"
#include "support/LibraryMainView.h"

namespace brennix::test {
namespace {

using Op = FakeMachineOperation;

// A device source driven by the test: it keeps the callbacks of the last start and answers
// starts and stops only when told. The callbacks are called on the test's thread, as if on the
// source's own.
class FakeDeviceSource : public UsbDeviceSource {
public:
    void start(DeviceHandler onArrive, DeviceHandler onLeave, StartCompletion completion) override {
        ++starts;
        arrive = std::move(onArrive);
        leave = std::move(onLeave);
        started = std::move(completion);
    }
    void stop(std::function<void()> completion) override {
        ++stops;
        if (completion) completion();
    }

    int starts = 0;
    int stops = 0;
    DeviceHandler arrive;
    DeviceHandler leave;
    StartCompletion started;
};

HostUsbDevice device(std::uint8_t address) {
    HostUsbDevice made;
    made.busNumber = 1;
    made.deviceAddress = address;
    made.registryID = usbRegistryID(1, address);
    made.portPath = "1-" + std::to_string(address);
    return made;
}

std::vector<std::uint64_t> ids(const std::vector<HostUsbDevice>& devices) {
    std::vector<std::uint64_t> result;
    for (const auto& entry : devices) result.push_back(entry.registryID);
    return result;
}

class USBPassthroughManagerTest : public ManagerTest {
protected:
    void startWith(std::vector<HostUsbDevice> present) {
        usb.startListening();
        ASSERT_TRUE(source->started);
        source->started(std::move(present), std::nullopt);
        drain();
    }

    std::shared_ptr<FakeDeviceSource> source = std::make_shared<FakeDeviceSource>();
    USBPassthroughManager usb{source};
};

TEST_F(USBPassthroughManagerTest, StartsOnceAndRetriesAfterAFailure) {
    usb.startListening();
    usb.startListening();
    EXPECT_EQ(source->starts, 1);
    const auto logBefore = logRecords().size();
    source->started({device(4)}, std::string("boom"));
    drain();
    EXPECT_FALSE(usb.isListening());
    EXPECT_TRUE(usb.availableDevices().empty());
    EXPECT_EQ(logRecordsAfter(logBefore),
              (std::vector<LogRecord>{
                  {"Brennix", LogType::error, "USB passthrough listener failed: boom"}}));

    startWith({device(4), device(5)});
    EXPECT_EQ(source->starts, 2);
    EXPECT_TRUE(usb.isListening());
    EXPECT_EQ(ids(usb.availableDevices()), (std::vector{device(4).registryID, device(5).registryID}));
    usb.startListening();
    EXPECT_EQ(source->starts, 2);
}

TEST_F(USBPassthroughManagerTest, FollowsArrivalsAndDeparturesAndEmptiesOnStop) {
    startWith({device(4)});
    source->arrive(device(4));
    source->arrive(device(6));
    drain();
    EXPECT_EQ(ids(usb.availableDevices()), (std::vector{device(4).registryID, device(6).registryID}));
    source->leave(device(4));
    drain();
    EXPECT_EQ(ids(usb.availableDevices()), std::vector{device(6).registryID});

    usb.stopListening();
    drain();
    EXPECT_EQ(source->stops, 1);
    EXPECT_FALSE(usb.isListening());
    EXPECT_TRUE(usb.availableDevices().empty());
    usb.stopListening();
    EXPECT_EQ(source->stops, 1);
}

// The switch may be flipped again before the source has answered: the last request wins.
TEST_F(USBPassthroughManagerTest, TheLastRequestWinsWhileTheSourceIsAnswering) {
    // Off while the start is under way: once started, it stops again.
    usb.startListening();
    usb.stopListening();
    EXPECT_EQ(source->stops, 0);
    source->started({device(4)}, std::nullopt);
    drain();
    EXPECT_EQ(source->stops, 1);
    EXPECT_FALSE(usb.isListening());
    EXPECT_TRUE(usb.availableDevices().empty());

    // On while the stop is under way: once stopped, it starts again.
    startWith({device(4)});
    ASSERT_EQ(source->starts, 2);
    usb.stopListening();
    usb.startListening();
    EXPECT_EQ(source->starts, 2);
    drain();
    EXPECT_EQ(source->stops, 2);
    EXPECT_EQ(source->starts, 3);
    source->started({device(5)}, std::nullopt);
    drain();
    EXPECT_TRUE(usb.isListening());
    EXPECT_EQ(ids(usb.availableDevices()), std::vector{device(5).registryID});

    // Off, on, off before anything answered: it ends stopped after one stop.
    usb.stopListening();
    usb.startListening();
    usb.stopListening();
    drain();
    EXPECT_EQ(source->stops, 3);
    EXPECT_EQ(source->starts, 3);
    EXPECT_FALSE(usb.isListening());
}

TEST_F(USBPassthroughManagerTest, ADepartureTakesTheDeviceBackFromEveryMachineOncePerEvent) {
    // The access check is the only step that reads the host; a regular file passes it.
    TemporaryDirectory devices;
    std::filesystem::create_directories(devices / "001");
    std::ofstream(devices / "001" / "004") << "";
    usbDeviceRoot = devices.path();
    auto alpha = makeManager();
    FakeMachine* alphaMachine = machine;
    config.general.name = "beta";
    std::filesystem::create_directories(bundlePath(bundles(), "beta"));
    ASSERT_TRUE(library->saveConfig(config));
    library->loadItems();
    auto beta = std::dynamic_pointer_cast<VirtualMachineManager>(
        library->makeVirtualMachineManager("beta", OperationSource::ui));
    drain();
    FakeMachine* betaMachine = machine;
    ASSERT_TRUE(beta);
    ASSERT_NE(alphaMachine, betaMachine);

    for (FakeMachine* fake : {alphaMachine, betaMachine}) {
        fake->forceState(MachineState::running);
        // The device has already gone from the host: the emulator refuses the detach.
        fake->script(Op::detachUsbDevice, FakeMachineOutcome::failure("no such device"));
    }
    startWith({device(4)});
    for (const auto& manager : {alpha, beta}) {
        manager->attachUSBPassthrough(device(4), "Test Keyboard", {});
    }
    alpha->attachUSBPassthrough(device(4), "Test Keyboard", {});
    drain();

    LibraryMainView view(*library);
    DockMenu::shared().setMainView(&view);
    source->leave(device(4));
    drain();
    DockMenu::shared().clearMainView(&view);

    auto detaches = [](FakeMachine* fake) {
        int count = 0;
        for (const auto operation : fake->operations()) count += operation == Op::detachUsbDevice;
        return count;
    };
    EXPECT_EQ(detaches(alphaMachine), 1);
    EXPECT_EQ(detaches(betaMachine), 1);
    EXPECT_EQ(alpha->usbPassthroughDevices().size(), 1u);
    EXPECT_TRUE(beta->usbPassthroughDevices().empty());
    EXPECT_TRUE(usb.availableDevices().empty());
}

}  // namespace
}  // namespace brennix::test
