#pragma once

#include <QObject>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brennix {

class BrennixManager;
class CertificateManager;
class ServerControl;
class Services;
class SessionManager;
class SettingsKeys;

// The state and actions of the command-line server settings: the token, the HTTPS identity and
// its import, the IP allowlist editor and the second factor. Every action stores at once;
// `changed` tells the view to show the state again. The typed certificate password lives only
// here and is never logged. Main thread.
class CliSettingsModel : public QObject {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxCertificateBytes = 1024 * 1024;
    static constexpr int kTokenCopiedMs = 2000;

    static constexpr std::string_view kNoFolder =
        "VM storage directory not available. Please configure a storage location first.";
    static constexpr std::string_view kInvalidEntry = "Invalid IP address or CIDR range.";

    // Every argument must outlive the model; `server` and `sessions` may be null.
    CliSettingsModel(SettingsKeys& settings, BrennixManager& library, Services& services,
                     CertificateManager& certificates, ServerControl* server,
                     SessionManager* sessions, QObject* parent = nullptr);

    // "Accessible from your local network at …" or "Access from this device only at …".
    static std::string dashboardAddress(bool httpsEnabled, bool externalAccess, std::int64_t port);
    // The address the running server serves: plain HTTP on this device only when its HTTPS
    // could not start.
    std::string dashboardAddress() const;
    // What the HTTPS row says when the server's identity did not load (`error`).
    static std::string httpsFailureText(const std::string& error);

    // --- Token.
    const std::string& cliToken() const { return cliToken_; }
    bool tokenCopied() const { return tokenCopied_; }
    void copyToken();
    // A new upper-case UUID in the group store; no restart.
    void regenerateToken();

    // --- HTTPS.
    const std::optional<std::string>& certDisplayName() const { return certDisplayName_; }
    const std::optional<std::string>& certError() const { return certError_; }
    bool showPasswordEntry() const { return showPasswordEntry_; }
    const std::optional<std::filesystem::path>& pendingCertURL() const { return pendingCertURL_; }
    const std::string& certPassword() const { return certPassword_; }
    void setCertPassword(const std::string& password);
    // Reads the imported identity of the bundles folder (when one is set).
    void refreshCertificate();
    // The toggle's setter. Switching on without an identity leaves HTTPS off and answers true:
    // the caller opens the certificate picker.
    bool setHttpsEnabled(bool on);
    // The picker's answer.
    void certificateChosen(const std::optional<std::filesystem::path>& file);
    void importCertificate();
    void cancelImport();
    // The certificate error of the running server, when HTTPS is on but its identity did not
    // load at the last start.
    std::optional<std::string> serverCertificateError() const;

    // --- IP allowlist.
    const std::vector<std::string>& allowlistEntries() const { return allowlistEntries_; }
    bool allowlistEnabled() const { return allowlistEnabled_; }
    bool allowlistEntryInvalid() const { return allowlistEntryInvalid_; }
    const std::string& newAllowlistEntry() const { return newAllowlistEntry_; }
    void setNewAllowlistEntry(const std::string& text);
    void setAllowlistEnabled(bool on);
    void addAllowlistEntry();
    void removeAllowlistEntry(const std::string& entry);
    // Reads the list and its switch from the store again (after the window's reaction emptied
    // them).
    void reloadAllowlist();

    // --- Second factor.
    bool twoFactorActive() const;
    // Asks first; on OK removes the secret and ends the master token's dashboard sessions.
    void disableTwoFactor();

signals:
    void changed();

private:
    void importFailed(const std::string& message);

    SettingsKeys& settings_;
    BrennixManager& library_;
    Services& services_;
    CertificateManager& certificates_;
    ServerControl* server_;
    SessionManager* sessions_;

    std::string cliToken_;
    bool tokenCopied_ = false;
    int copyGeneration_ = 0;
    std::optional<std::string> certDisplayName_;
    std::string certPassword_;
    bool showPasswordEntry_ = false;
    std::optional<std::filesystem::path> pendingCertURL_;
    std::optional<std::string> certError_;
    std::vector<std::string> allowlistEntries_;
    bool allowlistEnabled_ = false;
    std::string newAllowlistEntry_;
    bool allowlistEntryInvalid_ = false;
};

}  // namespace brennix
