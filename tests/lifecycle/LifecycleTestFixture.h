/*
 * Declares the common ground of the lifecycle tests: a main window that only writes down what it
 * is asked to do, and a fixture that owns it along with the library and a temporary bundles
 * folder. A test writes its machines, asks for the library or a registered window, runs the code
 * in question and then compares `calls` or the log entries. The window holds a plain pointer to
 * the library, so the library has to live longer than the window.
 */
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/LogEntry.h"
#include "library/BrennixManager.h"
#include "library/MainWindowActions.h"
#include "model/VirtualMachineConfig.h"
#include "support/CoreTestEnvironment.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {

// A main window that records each call as one line, e.g. "startVM alpha true ui".
class RecordingMainWindow : public MainWindowActions {
public:
    // Null is accepted as long as nobody calls `library()`, which dereferences the pointer
    // unchecked.
    explicit RecordingMainWindow(BrennixManager* library) : library_(library) {}

    BrennixManager& library() override { return *library_; }
    void startVM(const std::string& name, bool select, OperationSource source) override;
    void stopVM(const std::string& name, bool select, OperationSource source) override;
    void shutdownVM(const std::string& name, bool select, OperationSource source) override;
    void pauseVM(const std::string& name, OperationSource source) override;
    void suspendVM(const std::string& name, OperationSource source) override;
    void restartVM(const std::string& name, OperationSource source) override;
    void takeSnapshot(const std::string& name) override { calls.push_back("takeSnapshot " + name); }
    void createTemplate(const std::string& name) override {
        calls.push_back("createTemplate " + name);
    }
    void openSnapshots(const std::string& name) override {
        calls.push_back("openSnapshots " + name);
    }
    void openConfiguration(const std::optional<std::string>& name) override {
        // A missing name is written as "-", giving "openConfiguration -".
        calls.push_back("openConfiguration " + name.value_or("-"));
    }
    void openQuickCreate() override { calls.push_back("openQuickCreate"); }
    void openDashboard() override { calls.push_back("openDashboard"); }
    void openTemplates() override { calls.push_back("openTemplates"); }
    void openSearchResult(const std::string& id) override {
        calls.push_back("openSearchResult " + id);
    }
    void showChangelog() override { calls.push_back("showChangelog"); }
    void openHelp(const std::string& topic) override { calls.push_back("openHelp " + topic); }
    void openSettings() override { calls.push_back("openSettings"); }
    void openWindow(const std::string& id, const nlohmann::json& value) override {
        // `dump()` without an indent writes compact JSON, so the record stays on one line.
        calls.push_back("openWindow " + id + " " + value.dump());
    }

    // Kept in call order. Comparing the whole list also catches calls that should not have
    // happened.
    std::vector<std::string> calls;

private:
    void record(const std::string& action, const std::string& name, std::optional<bool> select,
                OperationSource source);
    // Not owned.
    BrennixManager* library_;
};

// A core environment with logging on and a bundles folder; machines are written as bundles
// with a "config.json" before the library is made.
class LifecycleTest : public CoreTestEnvironment {
protected:
    // A derived fixture that overrides this calls it first, since `folder()` has nothing to point
    // to before.
    void SetUp() override;
    void TearDown() override;

    // `change` edits the default configuration just before it is written; left empty, the machine
    // keeps the defaults without disks.
    void writeMachine(const std::string& name,
                      const std::function<void(VirtualMachineConfig&)>& change = {});
    // Creates the library on the first call and returns the same one afterwards.
    BrennixManager& makeLibrary();
    // Makes the library (when needed) and registers a recording main window.
    RecordingMainWindow& registerMainWindow();

    std::vector<LogEntry> logEntries();
    // Valid only after `SetUp` has made the directory.
    std::filesystem::path folder() const { return bundles_->path(); }

    // Stands before the window, because members are destroyed in reverse order and the window must
    // go first.
    std::unique_ptr<BrennixManager> library;
    std::unique_ptr<RecordingMainWindow> mainWindow;

private:
    // Outlives `TearDown`, so the library is gone before its folder object is.
    std::unique_ptr<TemporaryDirectory> bundles_;
};

}  // namespace brennix::test
