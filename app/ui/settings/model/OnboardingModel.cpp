/*
 * Drives the first-run walkthrough: a bounded step counter, the folder picked for the library, and
 * the texts that tell where the dashboard is reached. A picked folder is only held here until
 * confirmFolder hands it to the library, and the walkthrough moves on only once the library has
 * accepted it. The dashboard texts come in pairs, a static one computed from its arguments and a
 * member that feeds it the stored settings.
 */
#include "ui/settings/model/OnboardingModel.h"

#include "library/BrennixManager.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/settings/model/ServerControl.h"
#include "ui/settings/model/StorageSettings.h"

namespace brennix {

OnboardingModel::OnboardingModel(SettingsKeys& settings, BrennixManager& library,
                                 Services& services, const ServerControl* server,
                                 std::function<void()> onComplete, QObject* parent)
    : QObject(parent),
      settings_(settings),
      library_(library),
      services_(services),
      server_(server),
      onComplete_(std::move(onComplete)) {}

void OnboardingModel::goToStep(int step) {
    if (step < kFirstStep || step > kLastStep) return;
    // Compared before step_ is overwritten: 2 to 3 gives true, 3 to 2 gives false, and 3 to 3 also
    // gives false while still emitting.
    goingForward_ = step > step_;
    step_ = step;
    emit changed();
}

void OnboardingModel::takeCurrentFolder() {
    // A folder picked earlier is kept; when the library has no folder either, the selection stays
    // empty and confirmFolder does nothing.
    if (!selectedFolder_) selectedFolder_ = library_.appURL();
    emit changed();
}

void OnboardingModel::chooseFolder() {
    PanelOptions options;
    options.prompt = "Choose";
    options.canCreateFolders = true;
    if (auto folder = services_.chooseFolder(options)) setSelectedFolder(folder);
}

void OnboardingModel::setSelectedFolder(const std::optional<std::filesystem::path>& folder) {
    selectedFolder_ = folder;
    emit changed();
}

void OnboardingModel::confirmFolder() {
    if (!selectedFolder_) return;
    // Normalised by text alone, so /vms/a/../b is compared and handed on as /vms/b; symbolic links
    // are not resolved.
    const auto folder = std::filesystem::absolute(*selectedFolder_).lexically_normal();
    if (library_.appURL() == folder) {
        goToStep(3);
        return;
    }
    // A folder that cannot be listed is never adopted, not even for this session.
    if (!isAccessibleFolder(folder)) {
        services_.report("Failed to access file for bookmarking. " + folder.string(), true,
                         std::string("Brennix"));
        return;
    }
    const auto outcome = library_.changeBundlesFolder(folder);
    if (!outcome.success) {
        services_.report("Failed to save bookmark: " + folder.string() + " " + outcome.message,
                         true, std::string("Brennix"));
        return;
    }
    goToStep(3);
}

void OnboardingModel::finish() {
    // Written before the callback, so whatever the callback starts already reads the flag as set.
    settings_.set(SettingsKeys::hasSeenOnboarding, true);
    if (onComplete_) onComplete_();
}

std::string OnboardingModel::dashboardAddress(std::int64_t port, bool https) {
    return std::string(https ? "https" : "http") + "://localhost:" + std::to_string(port) +
           "/dashboard";
}

std::string OnboardingModel::dashboardAddress() const {
    return dashboardAddress(settings_.value(SettingsKeys::httpPort),
                            servesHttps(server_, settings_));
}

std::string OnboardingModel::dashboardReach(bool externalAccess) {
    if (externalAccess) {
        return "Replace localhost with this computer's IP address to access from other devices.";
    }
    return "Only this computer can open it. To access from other devices, turn on External "
           "Access in Settings \u2192 CLI, then replace localhost with this computer's IP "
           "address.";
}

std::string OnboardingModel::dashboardReach() const {
    return dashboardReach(settings_.value(SettingsKeys::externalAccess));
}

}  // namespace brennix
