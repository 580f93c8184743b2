#pragma once

#include <QObject>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brennix {

class BrennixManager;
class ServerControl;
class Services;
class SettingsKeys;

// The first-run walkthrough's state: the step (1 to 8) and the direction of the last move, the
// folder chosen on step 2 and its confirmation, and finishing. Main thread.
class OnboardingModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kFirstStep = 1;
    static constexpr int kLastStep = 8;
    static constexpr int kFolderStep = 2;

    // Every argument must outlive the model; `onComplete` runs after finishing. `server` may be
    // null (no server in this process).
    OnboardingModel(SettingsKeys& settings, BrennixManager& library, Services& services,
                    const ServerControl* server, std::function<void()> onComplete,
                    QObject* parent = nullptr);

    int step() const { return step_; }
    bool goingForward() const { return goingForward_; }
    // Steps outside 1-8 are ignored.
    void goToStep(int step);

    const std::optional<std::filesystem::path>& selectedFolder() const { return selectedFolder_; }
    // When the walkthrough shows: the library's folder while none was chosen.
    void takeCurrentFolder();
    // The folder picker (new folders allowed, prompt "Choose"); cancelling changes nothing.
    void chooseFolder();
    void setSelectedFolder(const std::optional<std::filesystem::path>& folder);
    bool canContinueFromFolder() const { return selectedFolder_.has_value(); }
    // "Continue →" on step 2: nothing without a folder; the folder in use goes on unchanged; a
    // new folder is stored and the library switches to it at once, then step 3 follows. A path
    // that is not an accessible folder is reported and the walkthrough stays on step 2.
    void confirmFolder();

    // Stores "hasSeenOnboarding", then runs the completion.
    void finish();

    // The web dashboard's address on page 7: localhost, with the scheme the server serves.
    static std::string dashboardAddress(std::int64_t port, bool https);
    std::string dashboardAddress() const;
    // Who else can open that address: the server listens on 127.0.0.1 only, until External
    // Access lets it listen on every interface.
    static std::string dashboardReach(bool externalAccess);
    std::string dashboardReach() const;

signals:
    void changed();

private:
    SettingsKeys& settings_;
    BrennixManager& library_;
    Services& services_;
    const ServerControl* server_;
    std::function<void()> onComplete_;
    int step_ = kFirstStep;
    bool goingForward_ = true;
    std::optional<std::filesystem::path> selectedFolder_;
};

}  // namespace brennix
