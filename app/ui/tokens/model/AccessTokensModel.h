#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"
#include "core/ScopedToken.h"
#include "ui/tokens/model/TokenTexts.h"

namespace brennix {

class Services;
class SessionManager;
class UserDefaultManager;

// The state of the access tokens window: the window's copy of the stored tokens, the filter,
// the search, the selection and the edit form's fields, with every change the window makes to
// the token store. Tokens are read and written only through the settings store, the same store
// every request's authentication reads. Main thread.
class AccessTokensModel : public QObject {
    Q_OBJECT
public:
    using TimePoint = std::chrono::system_clock::time_point;
    static constexpr std::chrono::milliseconds kResetNoteDuration{2000};

    enum class TokenFilter { all, active, disabled, expired };
    static const std::vector<TokenFilter>& allFilters();
    static QString filterText(TokenFilter filter);
    // Exact, case-sensitive match of a chip text.
    static std::optional<TokenFilter> filterFromText(const QString& text);

    struct Dependencies {
        UserDefaultManager& store;
        // The clock, confirmations and failure reports.
        Services& services;
        // Ends the dashboard sessions of a token whose second factor is switched off; none in
        // programs without a server.
        SessionManager* sessions = nullptr;
        // The library's machine names, in list order.
        std::function<std::vector<std::string>()> machineNames;
        DelayScheduler schedule = timerScheduler();
    };

    explicit AccessTokensModel(Dependencies dependencies, QObject* parent = nullptr);

    TimePoint now() const;
    std::vector<std::string> machineNames() const;

    // --- The list.
    const std::vector<ScopedToken>& tokens() const { return tokens_; }
    // The stored records that do not read as tokens, each with why; shown whatever the filter
    // and the search, so that the owner sees and can revoke every record.
    const std::vector<UnreadableScopedToken>& unreadableTokens() const { return unreadable_; }
    // Why the stored list could not be read at the last reload (the list is then empty); none
    // when it read.
    const std::optional<std::string>& listFailure() const { return listFailure_; }
    // Replaces the copy with the store's list.
    void reload();
    TokenFilter filter() const { return filter_; }
    void setFilter(TokenFilter filter);
    const QString& searchText() const { return searchText_; }
    void setSearchText(const QString& text);
    // The tokens kept by the filter and then the search, in store order.
    std::vector<ScopedToken> filteredTokens() const;
    bool keepsByFilter(const ScopedToken& token, TimePoint now) const;
    bool matchesSearch(const ScopedToken& token) const;

    // --- The selection, looked up in the whole list.
    const std::optional<std::string>& selectedTokenId() const { return selectedTokenId_; }
    // A selection change: leaves edit mode and fills the edit fields from the token.
    void selectToken(const std::optional<std::string>& tokenId);
    std::optional<ScopedToken> selectedToken() const;

    // --- Edit form.
    bool isEditing() const { return isEditing_; }
    // "Edit": fills the fields from the selected token and shows the form.
    void beginEditing();
    // "Cancel": hides the form, the fields keep what was typed.
    void cancelEditing();
    void populateEditFields(const ScopedToken& token);

    QString editLabel;
    std::vector<std::string> editVMNames;
    ScopedToken::Scope editScope = ScopedToken::Scope::operator_;
    bool editNeverExpires = true;
    TimePoint editExpiresAt;
    bool editExtTemplates = false;
    bool editExtNetworks = false;
    bool editExtImages = false;
    bool editExtPermsResetNote() const { return resetNote_; }

    bool editAllowsExtendedPermissions() const;
    bool editCoversAllMachines() const;
    // These changes apply the reset rule of the extended permissions.
    void setEditScope(ScopedToken::Scope scope);
    void setEditAllVMs(bool on);
    void setEditMachine(const std::string& name, bool on);
    // A label with text and at least one machine (or "*").
    bool editValidForSaving() const;

    // --- Changes of the store. A refused write is reported as an error.
    // Stores the edit fields on the stored record; false (nothing written, the form stays)
    // when the store no longer has the token or the write was refused.
    bool saveEditedToken(const std::string& tokenId);
    void setTokenActive(const std::string& tokenId, bool active);
    void revokeSelectedToken();
    // Deletes the record with that id that does not read (every record with the id goes).
    void revokeUnreadableToken(const std::string& tokenId);
    // The token with its new secret, after a reload; none (nothing reloaded) when the store
    // answered none.
    std::optional<ScopedToken> rotateSelectedTokenSecret();
    // Asks first; clears the one-time-code secret (the recovery-code digests stay) and ends the
    // dashboard sessions opened with the token's secret.
    void disableTokenTwoFactor(const ScopedToken& token);

signals:
    // The list, filter, search, selection or edit mode changed.
    void changed();
    // The edit fields changed through the model (fill, reset).
    void editFieldsChanged();
    void resetNoteChanged();

private:
    void resetExtendedPermissionsIfNeeded(bool wasAllowed);
    bool reportIfFailed(const Outcome& outcome);

    Dependencies deps_;
    std::vector<ScopedToken> tokens_;
    std::vector<UnreadableScopedToken> unreadable_;
    std::optional<std::string> listFailure_;
    TokenFilter filter_ = TokenFilter::all;
    QString searchText_;
    std::optional<std::string> selectedTokenId_;
    bool isEditing_ = false;
    bool resetNote_ = false;
};

}  // namespace brennix
