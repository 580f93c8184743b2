#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
