#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/LogEntry.h"
#include "support/BoundedWait.h"
#include "support/ManualMainQueue.h"
#include "support/RecordingPresenters.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {

// Base of tests that use the core's services: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point
// into a fresh temporary folder, a ManualMainQueue and recording presenters are installed, and
// the shared instances start afresh before and after each test.
class CoreTestEnvironment : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& home() const { return home_->path(); }
    std::filesystem::path configHome() const { return home() / ".config"; }
    std::filesystem::path dataHome() const { return home() / ".local" / "share"; }

    // The entries of the log file, after a flush.
    std::vector<LogEntry> logEntries();
    // Whether the log holds `message` from `vmName`.
    bool logged(const std::string& vmName, const std::string& message);
    // The messages of the alerts shown once the main queue ran.
    std::vector<std::string> alertMessages();

    // Runs `work` on another thread while this one serves the main queue, and answers its
    // result. Work that has not returned within the limit ends the run with a failure.
    template <class Work>
    auto onWorker(Work work) {
        auto result = std::async(std::launch::async, std::move(work));
        const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
        while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) {
                abandonRun(detail::missed("work on a worker thread", kEventLimit));
            }
            mainQueue.runPending();
        }
        mainQueue.runPending();
        return result.get();
    }

    ManualMainQueue mainQueue;
    RecordingAlertPresenter alerts;
    RecordingNotificationPoster notifications;
    RecordingDesktopServices desktop;
    RecordingMainWindowHook mainWindow;
    RecordingSwitcherPanelHook switcher;

private:
    std::unique_ptr<TemporaryDirectory> home_;
    std::optional<std::string> savedHome_;
    std::optional<std::string> savedConfigHome_;
    std::optional<std::string> savedDataHome_;
};

}  // namespace brennix::test
