/*
 * Turns changes of stored settings into their effects: server restarts, hook calls, a permission
 * request, or a correction of the stored value itself. SettingsReactions keeps the last seen value
 * of each followed key; a change signal runs keyChanged, which compares against that value and
 * passes only real differences to react. Some reactions write settings themselves, and a followed
 * key written that way comes back through keyChanged, so such a write must lead to a value that
 * needs no further correction. The free functions decide the address scheme and restart the server
 * without needing this object.
 */
#include "ui/settings/model/SettingsReactions.h"

#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/permissions/model/PermissionProbe.h"
#include "ui/settings/model/ServerControl.h"

namespace brennix {

namespace {

// The keys a window reaction follows.
const std::vector<std::string_view>& reactionKeys() {
    static const std::vector<std::string_view> keys = {
        SettingsKeys::launchAtLogin.name,       SettingsKeys::screenshotBackground.name,
        SettingsKeys::favorites.name,           SettingsKeys::tagColors.name,
        SettingsKeys::groups.name,              SettingsKeys::cliServer.name,
        SettingsKeys::externalAccess.name,      SettingsKeys::menuBarIcon.name,
        SettingsKeys::maxLogFileSize.name,      SettingsKeys::modernScreenCapture.name,
        SettingsKeys::spotlightIndex.name,      SettingsKeys::httpPort.name,
        SettingsKeys::usbPassthroughEnabled.name};
    return keys;
}

}  // namespace

bool servesHttps(const ServerControl* server, bool httpsEnabled) {
    // Without a server in this process there is no load error to ask for, so the setting alone
    // decides.
    return httpsEnabled && (server == nullptr || !server->certificateError());
}

bool servesHttps(const ServerControl* server, const SettingsKeys& settings) {
    return servesHttps(server, settings.value(SettingsKeys::httpsEnabled));
}

void restartServer(ServerControl* server, const SettingsKeys& settings) {
    if (server == nullptr) return;
    // Stops even when cliServer is off, which is how switching that setting off shuts the server
    // down.
    server->stop();
    if (settings.value(SettingsKeys::cliServer)) {
        server->start(int(settings.value(SettingsKeys::httpPort)));
    }
}

SettingsReactions::SettingsReactions(SettingsKeys& settings, Services& services,
                                     ServerControl* server, PermissionProbe* probe,
                                     HostFeatures features, SettingsReactionHooks hooks,
                                     QObject* parent)
    : QObject(parent),
      settings_(settings),
      services_(services),
      server_(server),
      probe_(probe),
      features_(features),
      hooks_(std::move(hooks)) {
    // Taken before connecting, so the values already stored count as the baseline and trigger no
    // reaction.
    for (auto key : reactionKeys()) lastValues_[std::string(key)] = currentValue(std::string(key));
    connect(&settings_, &SettingsKeys::changed, this, &SettingsReactions::keyChanged);
}

nlohmann::json SettingsReactions::currentValue(const std::string& key) const {
    if (key == SettingsKeys::maxLogFileSize.name) return settings_.value(SettingsKeys::maxLogFileSize);
    if (key == SettingsKeys::httpPort.name) return settings_.value(SettingsKeys::httpPort);
    for (const auto* boolKey :
         {&SettingsKeys::launchAtLogin, &SettingsKeys::screenshotBackground,
          &SettingsKeys::favorites, &SettingsKeys::tagColors, &SettingsKeys::groups,
          &SettingsKeys::cliServer, &SettingsKeys::externalAccess, &SettingsKeys::menuBarIcon,
          &SettingsKeys::modernScreenCapture, &SettingsKeys::spotlightIndex,
          &SettingsKeys::usbPassthroughEnabled}) {
        if (key == boolKey->name) return settings_.value(*boolKey);
    }
    // A key listed in reactionKeys but not handled above would compare null with null on each
    // change and never react, so both lists must grow together.
    return nullptr;
}

// Drops the baselines of the other keys, which is what makes keyChanged ignore them. Keys already
// dropped are not found again, so a later call can only narrow the set.
void SettingsReactions::followOnly(std::initializer_list<std::string_view> keys) {
    std::map<std::string, nlohmann::json> kept;
    for (auto key : keys) {
        const auto found = lastValues_.find(std::string(key));
        if (found != lastValues_.end()) kept.insert(*found);
    }
    lastValues_ = std::move(kept);
}

void SettingsReactions::keyChanged(const QString& changedKey) {
    const std::string key = changedKey.toStdString();
    const auto last = lastValues_.find(key);
    if (last == lastValues_.end()) return;
    auto value = currentValue(key);
    // A write of the value already held is no change.
    if (value == last->second) return;
    // Recorded before react, because a reaction may write the same key: port 80 is recorded here,
    // react writes 49152, and that change differs from 80, passes the range check and ends there.
    last->second = value;
    react(key);
}

void SettingsReactions::react(const std::string& key) {
    if (key == SettingsKeys::launchAtLogin.name) {
        if (hooks_.setLaunchAtLogin) hooks_.setLaunchAtLogin(settings_.value(SettingsKeys::launchAtLogin));
    } else if (key == SettingsKeys::screenshotBackground.name || key == SettingsKeys::favorites.name ||
               key == SettingsKeys::tagColors.name || key == SettingsKeys::groups.name) {
        if (hooks_.refreshRunningState) hooks_.refreshRunningState();
    } else if (key == SettingsKeys::cliServer.name) {
        restartServer(server_, settings_);
    } else if (key == SettingsKeys::externalAccess.name) {
        if (!settings_.value(SettingsKeys::cliServer)) return;
        if (!settings_.value(SettingsKeys::externalAccess)) {
            // Both writes precede the signal and the restart, so a listener that reloads the
            // allowlist finds it already switched off and emptied.
            settings_.set(SettingsKeys::ipAllowlistEnabled, false);
            settings_.setAllowlist({});
            emit allowlistCleared();
        }
        restartServer(server_, settings_);
    } else if (key == SettingsKeys::menuBarIcon.name) {
        if (hooks_.setStatusItem) hooks_.setStatusItem(settings_.value(SettingsKeys::menuBarIcon));
    } else if (key == SettingsKeys::maxLogFileSize.name) {
        // Zero and negative sizes become 20; the change this causes finds a positive value and
        // writes nothing more.
        if (settings_.value(SettingsKeys::maxLogFileSize) <= 0) {
            settings_.set(SettingsKeys::maxLogFileSize, kDefaultMaxLogFileSize);
        }
    } else if (key == SettingsKeys::modernScreenCapture.name) {
        if (settings_.value(SettingsKeys::modernScreenCapture) && features_.screenCapturePermission &&
            probe_ != nullptr && !probe_->screenCaptureGranted()) {
            probeScreenRecordingAccess();
        }
    } else if (key == SettingsKeys::spotlightIndex.name) {
        if (hooks_.setSearchIndex) hooks_.setSearchIndex(settings_.value(SettingsKeys::spotlightIndex));
    } else if (key == SettingsKeys::httpPort.name) {
        if (!isAllowedPort(settings_.value(SettingsKeys::httpPort))) {
            settings_.set(SettingsKeys::httpPort, kDefaultHttpPort);
        }
    } else if (key == SettingsKeys::usbPassthroughEnabled.name) {
        if (features_.usbPassthrough && hooks_.setUsbListening) {
            hooks_.setUsbListening(settings_.value(SettingsKeys::usbPassthroughEnabled));
        }
    }
}

void SettingsReactions::probeScreenRecordingAccess() {
    if (probe_ == nullptr) return;
    // The answer may arrive after this object is destroyed; the guarded pointer is then null and
    // the answer is dropped.
    QPointer<SettingsReactions> self(this);
    probe_->requestScreenCapture([self](bool granted) {
        if (self) self->handleScreenRecordingProbe(granted);
    });
}

void SettingsReactions::handleScreenRecordingProbe(bool granted) {
    if (granted) return;
    // Comes back as a change to false, which the modernScreenCapture branch ignores, so no second
    // request follows.
    settings_.set(SettingsKeys::modernScreenCapture, false);
    services_.report(std::string(kScreenRecordingDisabled), true);
    if (probe_ != nullptr) probe_->openPrivacySettings("screenCapture");
}

}  // namespace brennix
