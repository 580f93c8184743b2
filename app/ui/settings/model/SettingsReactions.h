#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ui/components/model/HostFeatures.h"

namespace brennix {

class PermissionProbe;
class ServerControl;
class Services;
class SettingsKeys;

// What the reactions reach outside the settings: the login item, the tray item, the library's
// redraw and search index, USB listening and the screen-capture probe. A hook left empty is
// skipped.
struct SettingsReactionHooks {
    std::function<void(bool on)> setLaunchAtLogin;
    // On: the tray item is added (nothing when it exists); off: removed when there is one.
    std::function<void(bool on)> setStatusItem;
    std::function<void()> refreshRunningState;
    // On: every machine is entered into the search index again; off: every entry is removed.
    std::function<void(bool on)> setSearchIndex;
    std::function<void(bool on)> setUsbListening;
};

// The settings window's reactions to stored settings: each runs when the value of its key
// changes while this object lives, whoever wrote the key (a tab, the walkthrough, another
// program writing the settings files), and none runs when it is made. Main thread.
class SettingsReactions : public QObject {
    Q_OBJECT
public:
    static constexpr int kDefaultHttpPort = 49152;
    static constexpr int kDefaultMaxLogFileSize = 20;

    // Every argument must outlive this object; `server` and `probe` may be null (no server to
    // restart, no permission to check). The screen-capture permission is asked only where the
    // host has one (`features.screenCapturePermission`).
    SettingsReactions(SettingsKeys& settings, Services& services, ServerControl* server,
                      PermissionProbe* probe, HostFeatures features, SettingsReactionHooks hooks,
                      QObject* parent = nullptr);

    // A port outside 40000-50000 stored by anyone becomes this.
    static bool isAllowedPort(std::int64_t port) { return port >= 40000 && port <= 50000; }

    // From now on only these keys' reactions run (the walkthrough follows fewer keys than the
    // settings window).
    void followOnly(std::initializer_list<std::string_view> keys);

    // Asks the probe for screen-capture access; the answer goes to handleScreenRecordingProbe.
    void probeScreenRecordingAccess();
    // What a refused probe does: the key off, the message, the privacy pane.
    void handleScreenRecordingProbe(bool granted);

    static constexpr std::string_view kScreenRecordingDisabled =
        "Screen Recording is disabled. The desktop refused Brennix access to the screen: allow "
        "screen capture for Brennix in the desktop's privacy settings. Afterward, return here to "
        "re-enable the checkbox and click the Test button to confirm it's working.";

signals:
    // After the allowlist was switched off and emptied because external access went off.
    void allowlistCleared();

private:
    void keyChanged(const QString& key);
    nlohmann::json currentValue(const std::string& key) const;
    void react(const std::string& key);

    SettingsKeys& settings_;
    Services& services_;
    ServerControl* server_;
    PermissionProbe* probe_;
    HostFeatures features_;
    SettingsReactionHooks hooks_;
    std::map<std::string, nlohmann::json> lastValues_;
};

}  // namespace brennix
