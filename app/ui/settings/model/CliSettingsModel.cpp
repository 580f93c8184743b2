/*
 * Keeps the state behind the settings for the access token, the HTTPS certificate, the address
 * allowlist and two-factor sign-in, writes changes to the stored settings and emits changed() for
 * the view to read it again. A certificate is imported in steps: certificateChosen remembers the
 * file and asks for its password, then importCertificate checks, stores and switches HTTPS on, or
 * cancelImport gives up. The server is restarted after a completed import and when setHttpsEnabled
 * stores a new setting. The allowlist is a working copy that is written back whole after each
 * edit.
 */
#include "ui/settings/model/CliSettingsModel.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/UUID.h"
#include "core/AddressUtilities.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "server/access/SessionManager.h"
#include "server/http/CertificateManager.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/settings/model/ServerControl.h"

namespace brennix {

namespace {

std::string trimmedEntry(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The chosen certificate file, read whole up to the bound. A larger file is no bundle we take.
struct CertificateRead {
    std::string bytes;
    // When this is set, `bytes` is empty.
    std::optional<std::string> error;
};

CertificateRead readCertificateFile(const std::filesystem::path& file, std::size_t limit) {
    // Asks for one byte more than allowed, so that a file over the limit can be told from one that
    // just meets it: with a limit of 100, a size of 101 is refused and 100 is taken.
    common::FileRead read = common::readRegularFileUpTo(file, limit + 1);
    if (!read.content) return {{}, read.failure};
    if (read.content->size() > limit) return {{}, CertificateError::invalidFile().what()};
    return {std::move(*read.content), std::nullopt};
}

}  // namespace

// `server` and `sessions` may be null, and their uses check for that; the references must outlive
// the model. The name of an imported certificate is not read here: until refreshCertificate runs,
// setHttpsEnabled behaves as if there were none.
CliSettingsModel::CliSettingsModel(SettingsKeys& settings, BrennixManager& library,
                                   Services& services, CertificateManager& certificates,
                                   ServerControl* server, SessionManager* sessions, QObject* parent)
    : QObject(parent),
      settings_(settings),
      library_(library),
      services_(services),
      certificates_(certificates),
      server_(server),
      sessions_(sessions) {
    cliToken_ = settings_.value(SettingsKeys::cliToken);
    reloadAllowlist();
}

std::string CliSettingsModel::dashboardAddress(bool httpsEnabled, bool externalAccess,
                                               std::int64_t port) {
    const std::string scheme = httpsEnabled ? "https" : "http";
    if (externalAccess) {
        return "Accessible from your local network at " + scheme + "://[device-ip]:" +
               std::to_string(port) + "/dashboard";
    }
    return "Access from this device only at " + scheme + "://localhost:" + std::to_string(port) +
           "/dashboard";
}

std::string CliSettingsModel::dashboardAddress() const {
    // A server whose HTTPS could not start serves plain HTTP on this device only.
    const bool fellBack = serverCertificateError().has_value();
    return dashboardAddress(settings_.value(SettingsKeys::httpsEnabled) && !fellBack,
                            settings_.value(SettingsKeys::externalAccess) && !fellBack,
                            settings_.value(SettingsKeys::httpPort));
}

std::string CliSettingsModel::httpsFailureText(const std::string& error) {
    return "HTTPS could not start: " + error +
           " The server serves HTTP, on this device only, until that is fixed.";
}

void CliSettingsModel::copyToken() {
    services_.copyText(cliToken_);
    tokenCopied_ = true;
    // Numbers the copies so that only the latest one's timer ends the confirmation. After copies
    // at 0 s and 1 s, the timer at 2 s finds a newer number and does nothing; the one at 3 s
    // clears it.
    const int generation = ++copyGeneration_;
    emit changed();
    QPointer<CliSettingsModel> self(this);
    QTimer::singleShot(kTokenCopiedMs, this, [self, generation] {
        // A later copy keeps the confirmation for its own 2 s.
        if (!self || self->copyGeneration_ != generation) return;
        self->tokenCopied_ = false;
        emit self->changed();
    });
}

void CliSettingsModel::regenerateToken() {
    const std::string token = common::UUID::random().toString();
    // The shown token changes only once the new one is stored, so a failed write leaves the old
    // one both shown and in force.
    if (settings_.set(SettingsKeys::cliToken, token).success) cliToken_ = token;
    emit changed();
}

// Held in memory until the import succeeds, fails in reading, checking or storing, or is
// cancelled; each of these clears it.
void CliSettingsModel::setCertPassword(const std::string& password) { certPassword_ = password; }

// Without a library folder the name known so far is kept.
void CliSettingsModel::refreshCertificate() {
    if (const auto folder = library_.appURL()) {
        certDisplayName_ = certificates_.importedCertificateName(*folder);
    }
    emit changed();
}

// Returns true only when HTTPS is asked for and no certificate is imported: nothing is stored
// then, and a file has to be chosen first. In the other cases the setting is stored before the
// restart, which is handed the settings.
bool CliSettingsModel::setHttpsEnabled(bool on) {
    if (on) {
        if (!certDisplayName_) {
            emit changed();
            return true;
        }
        settings_.set(SettingsKeys::httpsEnabled, true);
        restartServer(server_, settings_);
        emit changed();
        return false;
    }
    // Switching off also removes the imported certificate, so switching on again needs a new
    // import.
    if (const auto folder = library_.appURL()) certificates_.removeCertificate(*folder);
    certDisplayName_.reset();
    certError_.reset();
    settings_.set(SettingsKeys::httpsEnabled, false);
    restartServer(server_, settings_);
    emit changed();
    return false;
}

// No file means that the choice was abandoned: HTTPS is then stored as off, unless an earlier
// certificate is there to go on with. A new file clears the password and the error of the previous
// attempt.
void CliSettingsModel::certificateChosen(const std::optional<std::filesystem::path>& file) {
    if (file) {
        pendingCertURL_ = file;
        certPassword_.clear();
        certError_.reset();
        showPasswordEntry_ = true;
    } else if (!certDisplayName_) {
        settings_.set(SettingsKeys::httpsEnabled, false);
    }
    emit changed();
}

// The common end of an import that could not be completed: the message is kept for the view, the
// password is forgotten and HTTPS is stored as off. The chosen file stays remembered.
void CliSettingsModel::importFailed(const std::string& message) {
    certError_ = message;
    showPasswordEntry_ = false;
    certPassword_.clear();
    settings_.set(SettingsKeys::httpsEnabled, false);
    emit changed();
}

void CliSettingsModel::importCertificate() {
    if (!pendingCertURL_) return;
    const auto folder = library_.appURL();
    if (!folder) {
        // The chosen file and the password stay, hidden, for a later try.
        certError_ = std::string(kNoFolder);
        showPasswordEntry_ = false;
        settings_.set(SettingsKeys::httpsEnabled, false);
        emit changed();
        return;
    }
    auto read = readCertificateFile(*pendingCertURL_, kMaxCertificateBytes);
    if (read.error) return importFailed(*read.error);
    try {
        // Checked before anything is written, so a bundle refused here leaves the stored
        // certificate file and password untouched.
        certificates_.validateBundle(read.bytes, certPassword_);
    } catch (const CertificateError& error) {
        return importFailed(error.what());
    }
    // The bundle holds the server's private key: owner-only, like the password beside it.
    const auto written = common::writeFileAtomically(
        *folder / std::string(CertificateManager::kCertificateFileName), read.bytes, 0600);
    if (!written.success) return importFailed(written.message);
    try {
        certificates_.savePassword(certPassword_);
    } catch (const CertificateError& error) {
        return importFailed(error.what());
    }
    // The name is read back from the folder, the same way refreshCertificate gets it.
    certDisplayName_ = certificates_.importedCertificateName(*folder);
    certError_.reset();
    showPasswordEntry_ = false;
    // With no file pending, a second call returns at the top.
    pendingCertURL_.reset();
    certPassword_.clear();
    settings_.set(SettingsKeys::httpsEnabled, true);
    restartServer(server_, settings_);
    emit changed();
}

// An earlier certificate keeps its HTTPS setting; only without one is HTTPS stored as off.
void CliSettingsModel::cancelImport() {
    showPasswordEntry_ = false;
    pendingCertURL_.reset();
    certPassword_.clear();
    if (!certDisplayName_) settings_.set(SettingsKeys::httpsEnabled, false);
    emit changed();
}

// The server is asked only while HTTPS is switched on, so an error left from before does not show,
// or change the dashboard address, once it is off.
std::optional<std::string> CliSettingsModel::serverCertificateError() const {
    if (server_ == nullptr || !settings_.value(SettingsKeys::httpsEnabled)) return std::nullopt;
    return server_->certificateError();
}

void CliSettingsModel::setNewAllowlistEntry(const std::string& text) { newAllowlistEntry_ = text; }

// Switching off also empties the list, in memory and in the settings; switching on again starts
// without entries.
void CliSettingsModel::setAllowlistEnabled(bool on) {
    allowlistEnabled_ = on;
    settings_.set(SettingsKeys::ipAllowlistEnabled, on);
    if (!on) {
        allowlistEntries_.clear();
        settings_.setAllowlist({});
    }
    emit changed();
}

// An invalid entry stays in the field to be corrected, and its mark lasts until a valid one is
// added. A duplicate, compared as text, is not added again but clears the field like a new one.
// Blank input changes nothing and sends no signal.
void CliSettingsModel::addAllowlistEntry() {
    const std::string entry = trimmedEntry(newAllowlistEntry_);
    if (entry.empty()) return;
    if (!isValidAllowlistEntry(entry)) {
        allowlistEntryInvalid_ = true;
        emit changed();
        return;
    }
    allowlistEntryInvalid_ = false;
    if (std::find(allowlistEntries_.begin(), allowlistEntries_.end(), entry) ==
        allowlistEntries_.end()) {
        allowlistEntries_.push_back(entry);
        settings_.setAllowlist(allowlistEntries_);
    }
    newAllowlistEntry_.clear();
    emit changed();
}

void CliSettingsModel::removeAllowlistEntry(const std::string& entry) {
    std::erase(allowlistEntries_, entry);
    settings_.setAllowlist(allowlistEntries_);
    emit changed();
}

// Replaces the working copy with what is stored. The constructor uses it too, for the first
// filling.
void CliSettingsModel::reloadAllowlist() {
    allowlistEntries_ = settings_.allowlist();
    allowlistEnabled_ = settings_.value(SettingsKeys::ipAllowlistEnabled);
    emit changed();
}

// Judged by whether a secret is stored at all, not by what it contains.
bool CliSettingsModel::twoFactorActive() const {
    return settings_.store().stringForKey(SettingsKeys::masterTotpSecret.name).has_value();
}

void CliSettingsModel::disableTwoFactor() {
    if (!services_.confirm("Disable Two-Factor Authentication?",
                           std::string("All active web dashboard sessions will be invalidated."))) {
        return;
    }
    settings_.remove(SettingsKeys::masterTotpSecret);
    // The sessions to end are found by the access token, which itself stays the same.
    if (sessions_ != nullptr) sessions_->removeSessionsWithTokenSecret(settings_.value(SettingsKeys::cliToken));
    emit changed();
}

}  // namespace brennix
