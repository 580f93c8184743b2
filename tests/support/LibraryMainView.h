/*
 * Stands in for the main window where code under test needs a MainWindowActions but its effects
 * don't matter. Only library() gives something back: the manager passed to the constructor. The
 * remaining overrides discard their arguments, so a call to them leaves no trace unless a subclass
 * records it.
 */
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "library/BrennixManager.h"
#include "library/MainWindowActions.h"

namespace brennix::test {

// A main window that only holds the library: every action does nothing. Tests that record
// some actions override those.
class LibraryMainView : public MainWindowActions {
public:
    // Keeps a reference without taking ownership, so the manager must outlive this view.
    explicit LibraryMainView(BrennixManager& library) : library_(library) {}

    // Hands out the test's own manager, not a copy, so changes made through the view are visible
    // to the test.
    BrennixManager& library() override { return library_; }
    void startVM(const std::string&, bool, OperationSource) override {}
    void stopVM(const std::string&, bool, OperationSource) override {}
    void shutdownVM(const std::string&, bool, OperationSource) override {}
    void pauseVM(const std::string&, OperationSource) override {}
    void suspendVM(const std::string&, OperationSource) override {}
    void restartVM(const std::string&, OperationSource) override {}
    void takeSnapshot(const std::string&) override {}
    void createTemplate(const std::string&) override {}
    void openSnapshots(const std::string&) override {}
    void openConfiguration(const std::optional<std::string>&) override {}
    void openQuickCreate() override {}
    void openDashboard() override {}
    void openTemplates() override {}
    void openSearchResult(const std::string&) override {}
    void showChangelog() override {}
    void openHelp(const std::string&) override {}
    void openSettings() override {}
    void openWindow(const std::string&, const nlohmann::json&) override {}

private:
    BrennixManager& library_;
};

}  // namespace brennix::test
