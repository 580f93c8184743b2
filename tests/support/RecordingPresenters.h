/*
 * Declares test implementations of five core interfaces that keep call arguments, or counts of
 * calls, for the test to read back. Every class pairs its records with a mutex of its own,
 * declared mutable so that the const accessors can lock it too. The accessors hand out copies, so
 * a test can walk through a result while further calls are still coming in on another thread.
 */
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/AlertPresenter.h"
#include "core/DesktopServices.h"
#include "core/MainWindowHook.h"
#include "core/NotificationPoster.h"
#include "core/SwitcherPanelHook.h"

namespace brennix::test {

// Doubles of the presenters and hooks that remember every call.

class RecordingAlertPresenter : public AlertPresenter {
public:
    // Compared member by member through the defaulted ==, so a test can check whole lists of
    // alerts against expected ones.
    struct Alert {
        std::string title;
        std::string message;
        bool isError = false;
        bool operator==(const Alert&) const = default;
        // GoogleTest finds this by argument-dependent lookup when a check fails. An error titled
        // Disk with the message Full prints as error "Disk": "Full"; without isError the leading
        // word is absent.
        friend void PrintTo(const Alert& alert, std::ostream* out) {
            *out << (alert.isError ? "error " : "") << '"' << alert.title << "\": \""
                 << alert.message << '"';
        }
    };
    struct FileAlert {
        std::string path;
        std::string message;
        bool allowOpen = false;
    };
    struct Confirmation {
        std::string message;
        // Keeps a confirmation asked without further text apart from one asked with an empty text.
        std::optional<std::string> informative;
    };

    void showAlert(const std::string& title, const std::string& message, bool isError) override;
    void showFileSuccessAlert(const std::string& path, const std::string& message,
                              bool allowOpen) override;
    bool confirmAlert(const std::string& message,
                      const std::optional<std::string>& informative) override;

    std::vector<Alert> alerts() const;
    // The alerts shown after the first `count`.
    std::vector<Alert> alertsSince(std::size_t count) const;
    std::vector<FileAlert> fileAlerts() const;
    std::vector<Confirmation> confirmations() const;
    // What confirmAlert answers (false until set).
    void setConfirmAnswer(bool answer);

private:
    mutable std::mutex mutex_;
    std::vector<Alert> alerts_;
    std::vector<FileAlert> fileAlerts_;
    std::vector<Confirmation> confirmations_;
    bool confirmAnswer_ = false;
};

class RecordingNotificationPoster : public NotificationPoster {
public:
    struct Notification {
        std::string title;
        std::string body;
        std::string identifier;
    };
    void post(const std::string& title, const std::string& body,
              const std::string& identifier) override;
    std::vector<Notification> notifications() const;

private:
    mutable std::mutex mutex_;
    std::vector<Notification> notifications_;
};

class RecordingDesktopServices : public DesktopServices {
public:
    void revealInFileManager(const std::filesystem::path& path) override;
    void openWithDefaultApplication(const std::filesystem::path& path) override;
    std::vector<std::filesystem::path> revealed() const;
    std::vector<std::filesystem::path> opened() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> revealed_;
    std::vector<std::filesystem::path> opened_;
};

class RecordingMainWindowHook : public MainWindowHook {
public:
    void serverModeChanged(bool on) override;
    std::vector<bool> serverModeChanges() const;

private:
    mutable std::mutex mutex_;
    // In call order. vector<bool> packs neighbouring elements into shared storage, so even access
    // to different elements needs the mutex.
    std::vector<bool> changes_;
};

class RecordingSwitcherPanelHook : public SwitcherPanelHook {
public:
    bool isShown() const override;
    void hide() override;
    void show() override;
    int showCount() const;
    int hideCount() const;

private:
    mutable std::mutex mutex_;
    // A new double starts hidden, with both counts at zero.
    bool shown_ = false;
    int showCount_ = 0;
    int hideCount_ = 0;
};

}  // namespace brennix::test
