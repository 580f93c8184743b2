#include "support/RecordingPresenters.h"

namespace brennix::test {

void RecordingAlertPresenter::showAlert(const std::string& title, const std::string& message,
                                        bool isError) {
    std::lock_guard lock(mutex_);
    alerts_.push_back({title, message, isError});
}

void RecordingAlertPresenter::showFileSuccessAlert(const std::string& path,
                                                   const std::string& message, bool allowOpen) {
    std::lock_guard lock(mutex_);
    fileAlerts_.push_back({path, message, allowOpen});
}

bool RecordingAlertPresenter::confirmAlert(const std::string& message,
                                           const std::optional<std::string>& informative) {
    std::lock_guard lock(mutex_);
    // The question is recorded whatever the answer is, and the preset answer is returned at once,
    // without waiting for a user.
    confirmations_.push_back({message, informative});
    return confirmAnswer_;
}

std::vector<RecordingAlertPresenter::Alert> RecordingAlertPresenter::alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
}

std::vector<RecordingAlertPresenter::Alert> RecordingAlertPresenter::alertsSince(
    std::size_t count) const {
    std::lock_guard lock(mutex_);
    // Keeps the start iterator within the list. With 5 alerts, a count of 3 gives the last two,
    // while 5 or more gives none.
    if (count >= alerts_.size()) return {};
    return {alerts_.begin() + static_cast<std::ptrdiff_t>(count), alerts_.end()};
}

std::vector<RecordingAlertPresenter::FileAlert> RecordingAlertPresenter::fileAlerts() const {
    std::lock_guard lock(mutex_);
    return fileAlerts_;
}

std::vector<RecordingAlertPresenter::Confirmation> RecordingAlertPresenter::confirmations() const {
    std::lock_guard lock(mutex_);
    return confirmations_;
}

void RecordingAlertPresenter::setConfirmAnswer(bool answer) {
    // Applies to later questions; a confirmation already answered keeps its result.
    std::lock_guard lock(mutex_);
    confirmAnswer_ = answer;
}

void RecordingNotificationPoster::post(const std::string& title, const std::string& body,
                                       const std::string& identifier) {
    std::lock_guard lock(mutex_);
    notifications_.push_back({title, body, identifier});
}

std::vector<RecordingNotificationPoster::Notification> RecordingNotificationPoster::notifications()
    const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

void RecordingDesktopServices::revealInFileManager(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path);
}

void RecordingDesktopServices::openWithDefaultApplication(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
}

std::vector<std::filesystem::path> RecordingDesktopServices::revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
}

std::vector<std::filesystem::path> RecordingDesktopServices::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

void RecordingMainWindowHook::serverModeChanged(bool on) {
    std::lock_guard lock(mutex_);
    // Repeated values are kept, so switching on twice gives two true entries, in call order.
    changes_.push_back(on);
}

std::vector<bool> RecordingMainWindowHook::serverModeChanges() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

bool RecordingSwitcherPanelHook::isShown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void RecordingSwitcherPanelHook::hide() {
    std::lock_guard lock(mutex_);
    shown_ = false;
    // Counts calls, not changes: hiding a panel that is already hidden still adds one, so two
    // hides in a row give 2 while isShown() stays false. show() counts in the same way.
    ++hideCount_;
}

void RecordingSwitcherPanelHook::show() {
    std::lock_guard lock(mutex_);
    shown_ = true;
    ++showCount_;
}

int RecordingSwitcherPanelHook::showCount() const {
    std::lock_guard lock(mutex_);
    return showCount_;
}

int RecordingSwitcherPanelHook::hideCount() const {
    std::lock_guard lock(mutex_);
    return hideCount_;
}

}  // namespace brennix::test
