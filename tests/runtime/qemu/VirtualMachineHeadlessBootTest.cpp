#include <gtest/gtest.h>
#include <sys/utsname.h>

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

#include "common/Random.h"
#include "core/BundleLayout.h"
#include "core/SecurityBookmarks.h"
#include "core/SerialQueue.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "platform/search/FileSearchIndex.h"
#include "platform/virt/HostProbe.h"
#include "runtime/RuntimeInstall.h"
#include "runtime/VirtualMachineHeadless.h"
#include "runtime/VirtualMachineManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/ManualHostPowerEvents.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;

constexpr auto kBootLimit = 120s;
constexpr const char* kName = "guest";
constexpr const char* kMarker = "BRENNIX_TEST_GUEST_READY";

bool isX86Host() {
    utsname name{};
    return uname(&name) == 0 && std::string(name.machine) == "x86_64";
}

// This host with the accelerator fixed to TCG, so that the boot is the same everywhere.
const HostCapabilities& testHost() {
    static const HostCapabilities host = [] {
        auto probe = HostProbe::system();
        probe.openKvmDevice = [] { return std::optional<std::string>("tests run under TCG"); };
        return probeHostCapabilities(probe);
    }();
    return host;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The test guest as a headless machine of a library, built by the runtime's own builder.
class HeadlessBootTest : public test::CoreTestEnvironment {
protected:
    void SetUp() override {
        test::CoreTestEnvironment::SetUp();
        const char* guestDir = std::getenv("BRENNIX_TEST_GUEST_DIR");
        const std::filesystem::path guest = guestDir ? guestDir : "";
        const bool present = guestDir && std::filesystem::exists(guest / "vmlinuz") &&
                             std::filesystem::exists(guest / "initramfs.cpio.gz");
        if (!present && !isX86Host()) {
            GTEST_SKIP() << "the test guest is built for x86_64 hosts only";
        }
        ASSERT_TRUE(present) << "no test guest in BRENNIX_TEST_GUEST_DIR (" << guest << ")";

        bundle = bundlePath(bundles.path(), kName);
        std::filesystem::create_directories(bundle);
        std::array<std::uint8_t, 16> identifier{};
        common::randomBytes(identifier);
        std::ofstream(machineIdentifierPath(bundle), std::ios::binary)
            .write(reinterpret_cast<const char*>(identifier.data()), identifier.size());
        std::filesystem::copy_file(guest / "vmlinuz", bundle / "vmlinuz");
        std::filesystem::copy_file(guest / "initramfs.cpio.gz", bundle / "initramfs.cpio.gz");

        UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                         SecurityBookmarks::makeBookmark(bundles.path()));
        BrennixManager::Services libraryServices;
        libraryServices.searchIndex =
            std::make_shared<FileSearchIndex>(dataHome() / "Brennix" / "search");
        library = std::make_unique<BrennixManager>(libraryServices);

        RuntimeOptions options;
        options.makeBuildContext = [this](BrennixManager&) {
            MachineBuildContext context;
            context.bundlesFolder = bundles.path();
            context.host = testHost();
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
        if (library) library->removeVirtualMachine(kName);
        mainQueue.runPending();
        serialQueue->drain();
        library.reset();
        test::CoreTestEnvironment::TearDown();
    }

    static VirtualMachineConfig guestConfig() {
        VirtualMachineConfig config;
        config.general.name = kName;
        config.general.headless = true;
        config.cpuMemory = CpuMemory{1, 256, false};
        config.linuxBootImage.kernel.path = "vmlinuz";
        config.linuxBootImage.ramdisk.path = "initramfs.cpio.gz";
        config.linuxBootImage.bootArguments = "quiet brennix.hold";
        SerialPort port;
        port.mode = SerialMode::file;
        port.file = "serial.log";
        config.serialPorts = {port};
        config.displayActive = false;
        config.sound = Sound{false, false};
        config.security.clipboard = false;
        return config;
    }

    // Runs the main queue until `done` answers true or `limit` has passed.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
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
            serialQueue->drain();
            return readFile(log).find(kMarker) != std::string::npos;
        },
        kBootLimit);
    ASSERT_TRUE(marked) << readFile(log);
    EXPECT_EQ(library->machineState(kName), MachineState::running);

    {
        const auto runner = weakRunner.lock();
        ASSERT_NE(runner, nullptr);
        runner->stop(false);
    }
    EXPECT_TRUE(runUntil([&] { return library->virtualMachine(kName) == nullptr; }, 60s));
    EXPECT_TRUE(runUntil([&] { return weakRunner.expired(); }, 10s));
}

}  // namespace
}  // namespace brennix
