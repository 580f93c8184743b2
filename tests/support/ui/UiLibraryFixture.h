#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "library/BrennixManager.h"
#include "model/NetworkConfig.h"
#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
class MachineActions;
class MainQueue;
class MainWindow;
class WindowRouter;
}  // namespace brennix

namespace brennix::test {

class ManualMainQueue;
struct TestUiContext;

// The bundles folder the window tests and screenshots share: eight machines with favourites,
// three tag colours, the groups "Lab" and "alpha" and ungrouped ones, one password-protected,
// one whose shared folder is gone, one with an external disk, creation dates a day apart (in
// the order written, the first the oldest) and a "stats.json" in all but the last two.
struct UiLibraryFixture {
    static constexpr const char* kUbuntu = "Ubuntu Desktop";
    static constexpr const char* kDebian = "debian-server";
    static constexpr const char* kFedora = "Fedora Workstation";
    static constexpr const char* kAlpine = "alpine-router";
    static constexpr const char* kKali = "Kali";
    static constexpr const char* kNixos = "nixos-build";
    static constexpr const char* kSuse = "opensuse-tumbleweed";
    static constexpr const char* kRocky = "Rocky Linux";

    // Writes the machines into `folder` (made when missing). `base` is the first creation
    // date; each machine is a day younger than the one before.
    static void write(const std::filesystem::path& folder,
                      std::chrono::system_clock::time_point base =
                          std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)));

    // The names in the order written.
    static std::vector<std::string> names();

    // Gives `machine` (written before) five snapshots, each a copy of its bundle listed in
    // "snapshots/<machine>/snapshot.json", a day apart from `base` on, in this order:
    // "Base install" (group "Work", favourite, green), "Before update" (group "Work"),
    // "Kernel 6.8" (group "Lab", red), "Clean state" (favourite), "nightly" (automatic).
    static std::vector<std::string> writeSnapshots(
        const std::filesystem::path& folder, const std::string& machine,
        std::chrono::system_clock::time_point base =
            std::chrono::system_clock::time_point(std::chrono::hours(24 * 20100)));

    // Gives `library`'s bundles folder four templates of `machine` (written before), made by the
    // template store, a day apart from `base` on, in this order: "Web server" (group "Zeta",
    // favourite, red), "database" (group "alpha", green), "Desktop" (favourite) and "build box".
    // Each has the notes "Notes of <name>". Answers the names.
    static std::vector<std::string> writeTemplates(
        BrennixManager& library, const std::string& machine,
        std::chrono::system_clock::time_point base =
            std::chrono::system_clock::time_point(std::chrono::hours(24 * 20200)));

    // A custom shared network "lab" on 192.168.100.0, for the network pages' static address and
    // port forwarding.
    static NetworkConfig labNetwork();

    // Gives the disks of `machine` whose images lie in its bundle an empty image each, as a copy
    // of the machine needs (the fixture's machines are written without them).
    static void writeDiskImages(BrennixManager& library, const std::string& machine);

    // Adds a bundle of the test guest under `name` (headless or with a window); false when the
    // test guest is not built.
    static bool addTestGuest(const std::filesystem::path& folder, const std::string& name,
                             bool headless);
    // Makes `library` run its machines with the application's run-time on TCG, without
    // bridges, host power events from `mainQueue`, notifications or webhooks.
    static void installTestGuestRuntime(BrennixManager& library,
                                        const std::filesystem::path& folder, MainQueue& mainQueue);
};

// The application's run-time and machine actions over a library whose folder holds test
// guests, installed while this object lives; on destruction every named guest still running is
// ended and the actions are uninstalled.
class TestGuestRuntime {
public:
    TestGuestRuntime(BrennixManager& library, const std::filesystem::path& folder,
                     ManualMainQueue& mainQueue, std::vector<std::string> guests);
    ~TestGuestRuntime();
    TestGuestRuntime(const TestGuestRuntime&) = delete;
    TestGuestRuntime& operator=(const TestGuestRuntime&) = delete;

    MachineActions& actions() const { return *actions_; }
    // Serves the main queue and Qt's events until `done` or the limit.
    [[nodiscard]] bool runUntil(const std::function<bool()>& done,
                                std::chrono::milliseconds limit = std::chrono::seconds(120));

private:
    BrennixManager& library_;
    ManualMainQueue& mainQueue_;
    std::vector<std::string> guests_;
    std::unique_ptr<MachineActions> actions_;
};

// Opens the main window through `router` over `ui`'s context and shows it, with the menu bar's
// hooks set (tests reset them with TopMenuManager::shared().setAppHooks({})).
MainWindow* openMainWindow(WindowRouter& router, TestUiContext& ui);

// A test over the fixture's folder, stored as the bundles folder, with a library listing it,
// in the offscreen application.
class UiLibraryTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path bundle(const std::string& name) const {
        return bundles.path() / (name + ".zelk");
    }

    TemporaryDirectory bundles;
    std::unique_ptr<BrennixManager> library;
};

}  // namespace brennix::test
