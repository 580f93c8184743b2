// The USB routes over the application's passthrough access and a real run-time manager running
// the test guest, with host devices from a fake source.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "MachineRouteTestSupport.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "lifecycle/ApplicationUSBPassthrough.h"
#include "platform/virt/QemuMachine.h"
#include "runtime/RuntimeInstall.h"
#include "runtime/USBPassthroughManager.h"
#include "runtime/VirtualMachineManager.h"
#include "server/routes/VMUSBRoutes.h"
#include "support/PresentUsbDevices.h"
#include "support/TestGuest.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuest = "guest";

// "Fake Stick" (so named in the test's sysfs tree) at bus 9, address 99: its node in the test's
// device root can be opened, but QEMU finds no such device on the host.
HostUsbDevice fakeStick() { return pluggedUsbDevice(9, 99); }

class ServerUsbQemuTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        const auto guest = findTestGuest();
        if (!guest) return;
        makeTestGuestBundle(*guest, bundle(kGuest));
        ASSERT_TRUE(library->saveConfig(testGuestConfig(kGuest)));
        library->loadItems();

        std::filesystem::create_directories(nodes.path() / "009");
        std::ofstream(nodes.path() / "009" / "099") << "";
        const auto product = sysfs.path() / "bus" / "usb" / "devices" / "9-1";
        std::filesystem::create_directories(product);
        std::ofstream(product / "product") << "Fake Stick\n";
        RuntimeOptions options;
        options.makeBuildContext = [](BrennixManager& owner) {
            MachineBuildContext context;
            context.bundlesFolder = owner.appURL();
            context.host = tcgHostCapabilities();
            context.bridges = [] { return std::vector<BridgedInterface>{}; };
            return context;
        };
        options.services.usbDeviceRoot = nodes.path();
        options.services.makeMachine = [](MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                                          const std::string& name) -> std::shared_ptr<Machine> {
            return std::make_shared<QemuMachine>(std::move(spec), std::move(queue),
                                                 tcgHostCapabilities(), name);
        };
        options.services.notify = [](const std::string&, const std::string&) {};
        options.services.sendWebhooks = [](std::string_view, const std::string&,
                                           const std::vector<std::string>&) {};
        installRuntime(*library, options);

        usb.startListening();
        UserDefaultManager::shared().set("usbPassthroughEnabled", true);
    }

    void TearDown() override {
        manager.reset();
        if (library) library->removeVirtualMachine(kGuest);
        MachineRouteTest::TearDown();
    }

    // Sends a request and waits for its one reply.
    nlohmann::json awaitReply(const std::string& uri) {
        const auto wire = sendKeepingOpen(uri);
        serveUntil([&] { return !wire->responses().empty(); });
        if (wire->responses().empty()) return nullptr;
        return nlohmann::json::parse(wire->responses()[0].body, nullptr, false);
    }

    TemporaryDirectory nodes;
    std::shared_ptr<USBPassthroughAccess> usbPassthrough() override {
        return std::make_shared<ApplicationUSBPassthrough>(*library, usb, sysfs.path());
    }

    TemporaryDirectory sysfs;
    USBPassthroughManager usb{std::make_shared<PresentUsbDevices>(std::vector{fakeStick()})};
    std::shared_ptr<VirtualMachineManager> manager;
};

TEST_F(ServerUsbQemuTest, QemusRefusalOfAnAbsentDeviceReachesTheReply) {
    manager = std::dynamic_pointer_cast<VirtualMachineManager>(
        library->makeVirtualMachineManager(kGuest, OperationSource::remote));
    ASSERT_NE(manager, nullptr);
    manager->start({}, OperationSource::remote);
    // QEMU answers for its USB controller once it runs; the guest need not have booted.
    serveUntil([&] { return manager->state() == MachineState::running; });
    ASSERT_EQ(manager->state(), MachineState::running);

    const auto list = call("/vm/usb/list?name=guest");
    EXPECT_EQ(list["result"], "success") << list.dump();
    ASSERT_EQ(list["available"].size(), 1u) << list.dump();
    EXPECT_EQ(list["available"][0]["index"], 0);
    EXPECT_EQ(list["available"][0]["name"], "Fake Stick");
    EXPECT_EQ(list["attached"], nlohmann::json::array());

    // The refusal comes back from QEMU through the completion, well before the 30 s fallback.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(awaitReply("/vm/usb/attach?name=guest&index=0"),
              error("Failed to attach USB device 'Fake Stick'"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    const std::string refusal = "Failed to attach USB device: failed to find host usb device 9:99";
    serveUntil([&] { return logged("Server", refusal); });
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_TRUE(manager->usbPassthroughDevices().empty());
    EXPECT_EQ(manager->state(), MachineState::running);

    EXPECT_EQ(awaitReply("/vm/usb/detach?name=guest&index=0"),
              error("Device index 0 out of range"));
}

}  // namespace
}  // namespace brennix::test
