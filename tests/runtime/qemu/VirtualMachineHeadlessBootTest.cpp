/*
 * Boots the test guest as a headless machine of a library, waits for its marker in the serial log,
 * then stops it and checks that both the machine and its runner go away. The fixture makes the
 * bundle first, stores its folder for the library, and installs the runtime with test services in
 * place of the host's. The test thread pumps the main queue by hand through runUntil, so a wait
 * that merely slept would leave that queue's work undone. The runner is held weakly, which makes
 * its release something the test can observe.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "core/BundleLayout.h"
#include "core/SecurityBookmarks.h"
#include "core/SerialQueue.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "platform/search/FileSearchIndex.h"
#include "runtime/RuntimeInstall.h"
#include "runtime/VirtualMachineHeadless.h"
#include "runtime/VirtualMachineManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/ManualHostPowerEvents.h"
#include "support/TemporaryDirectory.h"
#include "support/TestGuest.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

constexpr auto kBootLimit = test::kTestGuestBootLimit;
constexpr const char* kName = "guest";

using test::kTestGuestMarker;
using test::tcgHostCapabilities;

// A file that cannot be opened reads as an empty string, so polling for the log before the guest
// has written it just finds no marker.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The test guest as a headless machine of a library, built by the runtime's own builder.
class HeadlessBootTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        test::CoreTestEnvironment::SetUp();
        const auto guest = test::findTestGuest();
        if (!guest) return;

        bundle = bundlePath(bundles.path(), kName);
        test::makeTestGuestBundle(*guest, bundle);

        // Stored before the manager is constructed, so the setting is already in place when the
        // library comes up.
        test::storeBundlesFolder(bundles.path());
        library = std::make_unique<BrennixManager>(test::libraryServices(dataHome()));

        RuntimeOptions options;
        options.makeBuildContext = [this](BrennixManager&) {
            MachineBuildContext context;
            context.bundlesFolder = bundles.path();
            context.host = tcgHostCapabilities();
            // An empty list keeps the build independent of the network interfaces of the host.
            context.bridges = [] { return std::vector<BridgedInterface>{}; };
            return context;
        };
        options.services.hostPowerEvents = std::make_shared<test::ManualHostPowerEvents>(mainQueue);
        options.services.notify = [](const std::string&, const std::string&) {};
        options.services.sendWebhooks = [](std::string_view, const std::string&,
                                           const std::vector<std::string>&) {};
        installRuntime(*library, options);
    }

    void TearDown() override {
        // A failed test may leave the run going: end it and break the runner's cycle.
        if (const auto runner = weakRunner.lock()) {
            if (const auto manager = runner->virtualMachineManager()) manager->tearDown();
            runner->setVirtualMachineManager(nullptr);
        }
        // The library is null when SetUp returned early for want of a guest.
        if (library) library->removeVirtualMachine(kName);
        // Work still queued runs while the library exists; resetting the library comes after both
        // queues are emptied.
        mainQueue.runPending();
        serialQueue->drain();
        library.reset();
        test::CoreTestEnvironment::TearDown();
    }

    // The log's file name is relative, and the test looks for it directly inside the bundle.
    static VirtualMachineConfig guestConfig() {
        VirtualMachineConfig config = test::testGuestConfig(kName);
        config.general.headless = true;
        config.serialPorts[0].mode = SerialMode::file;
        config.serialPorts[0].file = "serial.log";
        return config;
    }

    // Runs the main queue until `done` answers true or `limit` has passed.
    [[nodiscard]] bool runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        // One more pump and check, so a condition met during the last sleep still counts.
        mainQueue.runPending();
        return done();
    }

    test::TemporaryDirectory bundles;
    std::filesystem::path bundle;
    std::unique_ptr<BrennixManager> library;
    std::shared_ptr<SerialQueue> serialQueue = std::make_shared<SerialQueue>("test serial logs");
    std::weak_ptr<VirtualMachineHeadless> weakRunner;
};

TEST_F(HeadlessBootTest, WritesTheConsoleIntoTheBundleAndAStopEndsTheRun) {
    ASSERT_TRUE(library->saveConfig(guestConfig()));
    library->loadItems();
    VirtualMachineHeadless::Services services;
    services.batteryLevel = [] { return std::optional<int>(); };
    services.notify = [](const std::string&, const std::string&) {};
    services.serialLogQueue = serialQueue;

    // Like the main window, the test keeps no hold on the runner.
    weakRunner = VirtualMachineHeadless::launch(*library, kName, OperationSource::ui, services);
    ASSERT_FALSE(weakRunner.expired()) << "the runner's manager should keep it";
    ASSERT_NE(library->virtualMachine(kName), nullptr);

    const auto log = bundle / "serial.log";
    const bool marked = runUntil(
        [&] {
            // Log writes go through this queue; draining it first puts what is queued into the
            // file before it is read.
            serialQueue->drain();
            return readFile(log).find(kTestGuestMarker) != std::string::npos;
        },
        kBootLimit);
    ASSERT_TRUE(marked) << readFile(log);
    EXPECT_EQ(library->machineState(kName), MachineState::running);

    {
        // The strong reference lives in this block alone. Held any longer, it would keep the
        // runner alive and the expiry wait below could not succeed.
        const auto runner = weakRunner.lock();
        ASSERT_NE(runner, nullptr);
        runner->stop(false);
    }
    EXPECT_TRUE(runUntil([&] { return library->virtualMachine(kName) == nullptr; }, 60s));
    EXPECT_TRUE(runUntil([&] { return weakRunner.expired(); }, 10s));
}

}  // namespace
}  // namespace brennix
