// The USB routes over the application's passthrough access: run-time managers of the library
// on scripted machines, and host devices from a fake source.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "MachineRouteTestSupport.h"
#include "core/UserDefaultManager.h"
#include "lifecycle/ApplicationUSBPassthrough.h"
#include "runtime/USBPassthroughManager.h"
#include "runtime/VirtualMachineManager.h"
#include "server/routes/VMUSBRoutes.h"
#include "support/FakeMachine.h"
#include "support/ManualMachineQueue.h"
#include "support/PresentUsbDevices.h"

namespace brennix::test {
namespace {

// A device on a bus this host does not have, so that its name comes from its descriptor.
HostUsbDevice hostDevice(std::uint8_t address, std::uint8_t productLow) {
    // The productLow argument sits just before 0x12, and the names below show that pair the other
    // way round: 0xA8 gives 12A8.
    return pluggedUsbDevice(99, address, {18, 1, 0, 2, 0, 0, 0, 64, 0xAC, 0x05, productLow, 0x12});
}

// Replies are compared with these texts, so they must agree with the devices the fixture plugs in:
// kKeyboard is address 4 with 0xA8, kStick is address 5 with 0xB1.
const std::string kKeyboard = "USB Device (05AC:12A8)";
const std::string kStick = "USB Device (05AC:12B1)";

// Puts real managers on fake machines and reaches them through the USB routes. Work waits on the
// main queue and on one machine queue until it is drained, so a test decides when an attach or
// detach takes effect.
class ApplicationUSBRoutesTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        for (const char* address : {"004", "005"}) {
            // Empty files 099/004 and 099/005 stand in for device nodes, because usbDeviceRoot
            // points at this folder. In the second round the folder exists already, which
            // create_directories accepts.
            std::filesystem::create_directories(nodes.path() / "099");
            std::ofstream(nodes.path() / "099" / address) << "";
        }
        usb.startListening();
        mainQueue.runPending();
        // Must be set before makeVirtualMachineManager is called below, since those calls are
        // meant to build their machines through it.
        library->setMachineBuilder([this](BrennixManager& owner, const std::string& name,
                                          const VirtualMachineConfig& loaded,
                                          OperationSource) -> std::shared_ptr<MachineHandle> {
            VirtualMachineManager::Services services;
            // Both machines get the same queue, so one drain settles the work of vmA and vmB
            // alike.
            services.makeQueue = [this] { return queue; };
            services.makeMachine = [this, name](MachineSpec spec,
                                                std::shared_ptr<MachineQueue> machineQueue,
                                                const std::string&) {
                auto made = std::make_shared<FakeMachine>(std::move(spec), std::move(machineQueue));
                // A plain pointer for scripting and inspection; ownership goes out with the
                // returned shared pointer, so the entry is valid only while the machine is still
                // held there.
                machines[name] = made.get();
                return made;
            };
            services.usbDeviceRoot = nodes.path();
            // Background work runs inside the call that hands it over, so draining the two queues
            // is enough to settle everything.
            services.runInBackground = [](std::function<void()> work) { work(); };
            services.notify = [](const std::string&, const std::string&) {};
            services.sendWebhooks = [](std::string_view, const std::string&,
                                       const std::vector<std::string>&) {};
            services.postEvent = [](AppEvent) {};
            return VirtualMachineManager::create(name, MachineSpec{}, owner, loaded, services);
        });
        for (const char* name : {"vmA", "vmB"}) {
            writeMachine(name);
            managers.push_back(std::dynamic_pointer_cast<VirtualMachineManager>(
                library->makeVirtualMachineManager(name, OperationSource::ui)));
            ASSERT_TRUE(managers.back());
            // Lets queued creation work finish first: if the machine were not made yet,
            // machines[name] would insert a null pointer and the next line would call through it.
            drain();
            machines[name]->forceState(MachineState::running);
        }
        UserDefaultManager::shared().set("usbPassthroughEnabled", true);
    }

    void TearDown() override {
        // Pending work runs while the managers still exist; they are then released before the base
        // fixture takes down what they were built on.
        drain();
        managers.clear();
        MachineRouteTest::TearDown();
    }

    void drain() { drainQueues(mainQueue, *queue); }

    // Sends an attach or detach through the whole request road on a connection that stays
    // open; the replies written by the time both queues settle, parsed.
    std::vector<nlohmann::json> request(const std::string& uri) {
        const auto wire = sendKeepingOpen(uri);
        drain();
        std::vector<nlohmann::json> replies;
        for (const auto& response : wire->responses()) {
            // A body that is not JSON becomes a discarded value instead of an exception, so the
            // comparison in the test fails and shows it.
            replies.push_back(nlohmann::json::parse(response.body, nullptr, false));
        }
        return replies;
    }

    // The keyboard attached to vmA through its manager.
    void attachKeyboardToA() {
        // Starts empty so that a completion that never ran differs from one that reported false.
        // The callback writes to this local, so the drain has to come before the return.
        std::optional<bool> attached;
        managers[0]->attachUSBPassthrough(hostDevice(4, 0xA8), kKeyboard,
                                          [&](bool success) { attached = success; });
        drain();
        ASSERT_EQ(attached, true);
    }

    std::shared_ptr<USBPassthroughAccess> usbPassthrough() override {
        // A new object on each call is enough, because what is attached is kept by the managers
        // behind library and usb.
        return std::make_shared<ApplicationUSBPassthrough>(*library, usb);
    }

    TemporaryDirectory nodes;
    // The order here sets the host indexes the tests use: the keyboard is 0 and the stick is 1.
    USBPassthroughManager usb{
        std::make_shared<PresentUsbDevices>(std::vector{hostDevice(4, 0xA8), hostDevice(5, 0xB1)})};
    std::shared_ptr<ManualMachineQueue> queue = std::make_shared<ManualMachineQueue>();
    std::vector<std::shared_ptr<VirtualMachineManager>> managers;
    std::map<std::string, FakeMachine*> machines;
};

TEST_F(ApplicationUSBRoutesTest, TheSettingOffKeepsTheRoutesClosed) {
    UserDefaultManager::shared().set("usbPassthroughEnabled", false);
    const auto closed = error("USB passthrough is turned off in Settings > Advanced");
    EXPECT_EQ(call("/vm/usb/list?name=vmA"), closed);
    EXPECT_EQ(request("/vm/usb/attach?name=vmA&index=0"), std::vector{closed});
    // Nothing is attached to vmA, yet the answer is about the setting, so the setting is checked
    // before the index.
    EXPECT_EQ(request("/vm/usb/detach?name=vmA&index=0"), std::vector{closed});
    EXPECT_TRUE(managers[0]->usbPassthroughDevices().empty());
}

TEST_F(ApplicationUSBRoutesTest, ListsShowWhichMachineHoldsADevice) {
    attachKeyboardToA();
    // An index is the place among the host's devices, not in the filtered list: the stick stays 1
    // though it stands alone. The registry ID is the bus times 2^32 plus the address: 99 *
    // 4294967296 + 5 = 425201762309.
    EXPECT_EQ(call("/vm/usb/list?name=vmA"), nlohmann::json::parse(R"({"result":"success",
        "available":[{"index":1,"name":")" + kStick + R"(","registryID":425201762309}],
        "attached":[{"index":0,"name":")" + kKeyboard + R"(","registryID":425201762308}],
        "inUse":[]})"));
    EXPECT_EQ(call("/vm/usb/list?name=vmB"), nlohmann::json::parse(R"({"result":"success",
        "available":[{"index":1,"name":")" + kStick + R"(","registryID":425201762309}],
        "attached":[],
        "inUse":[{"index":0,"name":")" + kKeyboard + R"(","registryID":425201762308,
                  "usedBy":"vmA"}]})"));
    EXPECT_EQ(call("/vm/usb/list?name=vmC"), error("VM 'vmC' is not running"));
}

TEST_F(ApplicationUSBRoutesTest, AttachAnswersFromTheManagersCompletion) {
    attachKeyboardToA();
    // An unchanged count shows that the refusal came before anything was asked of vmB's machine.
    const auto callsBefore = machines["vmB"]->calls().size();
    EXPECT_EQ(request("/vm/usb/attach?name=vmB&index=0"),
              std::vector{error("USB device '" + kKeyboard + "' is already attached to VM 'vmA'")});
    EXPECT_EQ(machines["vmB"]->calls().size(), callsBefore);

    EXPECT_EQ(request("/vm/usb/attach?name=vmB&index=1"),
              std::vector{success("USB device '" + kStick + "' attached to 'vmB'")});
    ASSERT_EQ(managers[1]->usbPassthroughDevices().size(), 1u);
    EXPECT_EQ(managers[1]->usbPassthroughDevices()[0].accessory, usbRegistryID(99, 5));
    EXPECT_EQ(machines["vmB"]->calls().back().bus, 99);
    EXPECT_EQ(machines["vmB"]->calls().back().address, 5);

    // Detach counts in the machine's own attached list, so the stick is 0 here although it was
    // attached as host index 1.
    EXPECT_EQ(request("/vm/usb/detach?name=vmB&index=0"),
              std::vector{success("USB device '" + kStick + "' detached from 'vmB'")});
    EXPECT_TRUE(managers[1]->usbPassthroughDevices().empty());
}

TEST_F(ApplicationUSBRoutesTest, QemusRefusalReachesTheReply) {
    // The scripted reason stays out of the reply, which carries the general failure text, and the
    // manager must not keep the device it failed to attach.
    machines["vmB"]->script(FakeMachineOperation::attachUsbHost,
                            FakeMachineOutcome::failure("failed to find host usb device 99:5"));
    EXPECT_EQ(request("/vm/usb/attach?name=vmB&index=1"),
              std::vector{error("Failed to attach USB device '" + kStick + "'")});
    EXPECT_TRUE(managers[1]->usbPassthroughDevices().empty());
}

TEST_F(ApplicationUSBRoutesTest, AStaleDetachIsAnsweredAtOnce) {
    attachKeyboardToA();
    // The machine stops and a detach queued before the request's takes the device away, so
    // the index the route checked is gone when the request's work runs.
    machines["vmA"]->forceState(MachineState::stopped);
    // Left undrained on purpose: the request below has to find the keyboard still listed, and this
    // detach has to run ahead of the request's own.
    managers[0]->detachUSBPassthrough(0, nullptr, false);
    EXPECT_EQ(request("/vm/usb/detach?name=vmA&index=0"),
              std::vector{error("Failed to detach USB device '" + kKeyboard + "'")});
    EXPECT_TRUE(managers[0]->usbPassthroughDevices().empty());
}

}  // namespace
}  // namespace brennix::test
