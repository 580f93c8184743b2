/*
 * Builds the surroundings that settings window tests run in, so that the effects of a setting can
 * be read back from plain lists instead of a real server or system dialog. SetUp stores a
 * temporary bundles folder, writes one machine into it, then creates the library and, over that,
 * the window context that points at the recording server. Tests write through settings() and check
 * the result in store(), group() or the fakes' call lists. TearDown takes the same chain apart
 * from the windows downwards.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/GroupUserDefaultManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/StateHandle.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/permissions/model/PermissionProbe.h"
#include "ui/settings/model/ServerControl.h"
#include "ui/settings/model/SettingsReactions.h"
#include "ui/settings/view/OnboardingSheet.h"

namespace brennix::test {

// A server that records its calls ("stop", "start 49160").
class RecordingServer : public ServerControl {
public:
    void stop() override { calls.push_back("stop"); }
    void start(int port) override { calls.push_back("start " + std::to_string(port)); }
    std::optional<std::string> certificateError() const override { return error; }

    std::vector<std::string> calls;
    std::optional<std::string> error;
};

// A permission probe whose answers the test sets; requests are answered at once.
class FakePermissionProbe : public PermissionProbe {
public:
    MicrophoneStatus microphoneStatus() const override { return microphone; }
    bool screenCaptureGranted() const override { return screenGranted; }
    void requestMicrophone(std::function<void(bool)> completion) override {
        calls.push_back("requestMicrophone");
        // The completion runs inside the call, before it returns, and gets false for any status
        // but authorized. An empty completion is skipped.
        if (completion) completion(microphone == MicrophoneStatus::authorized);
    }
    void requestScreenCapture(std::function<void(bool)> completion) override {
        calls.push_back("requestScreenCapture");
        // Answers with screenAnswer but leaves screenGranted alone, so a test can set "not granted
        // yet" and the reply to the request separately.
        if (completion) completion(screenAnswer);
    }
    void openPrivacySettings(const std::string& pane) override {
        calls.push_back("open " + pane);
    }

    MicrophoneStatus microphone = MicrophoneStatus::authorized;
    bool screenGranted = true;
    bool screenAnswer = true;
    std::vector<std::string> calls;
};

// The walkthrough sheets showing over `window`.
inline std::vector<OnboardingSheet*> shownOnboardingSheets(const QWidget& window) {
    std::vector<OnboardingSheet*> found;
    for (auto* sheet : window.findChildren<OnboardingSheet*>()) {
        // The search covers nested children, and a sheet counts as visible only when its parents
        // are shown too, so `window` must be on screen.
        if (sheet->isVisible()) found.push_back(sheet);
    }
    return found;
}

// A library over a temporary bundles folder with one machine, a window context with recording
// services and a recording server.
class SettingsFixture : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        CoreTestEnvironment::SetUp();
        // The folder and its machine are in place before the library is created, so the library
        // never sees a missing folder.
        storeBundlesFolder(bundles.path());
        writeMachineConfig(bundles.path() / "alpha.zelk", "alpha", {});
        library = std::make_unique<BrennixManager>();
        library->setMachineBuilder(
            [](BrennixManager&, const std::string&, const VirtualMachineConfig&, OperationSource) {
                return std::make_shared<StateHandle>();
            });
        ui = std::make_unique<TestUiContext>(*library, router);
        // A plain pointer to the fixture's own member; a derived fixture can point it at another
        // server after this SetUp.
        ui->context.server = &server;
    }

    void TearDown() override {
        // Windows are built on the context and the context on the library, so they go in that
        // order; resetting the library first would leave the others with a dangling reference.
        deleteUiTopLevelWindows();
        ui.reset();
        library.reset();
        CoreTestEnvironment::TearDown();
    }

    SettingsKeys& settings() { return ui->settings; }
    UserDefaultManager& store() { return UserDefaultManager::shared(); }
    common::GroupUserDefaultManager& group() { return common::GroupUserDefaultManager::shared(); }

    TemporaryDirectory bundles;
    WindowRouter router;
    std::unique_ptr<BrennixManager> library;
    std::unique_ptr<TestUiContext> ui;
    RecordingServer server;
};

}  // namespace brennix::test
