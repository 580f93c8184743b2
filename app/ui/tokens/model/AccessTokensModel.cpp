/*
 * Holds the state behind an access token list and its edit form: the stored tokens, a filter and
 * search, one selection, and a draft of the selected token. Changes go to the store first and the
 * list is then read again, so what is shown comes from the store and not from a local guess. Draft
 * fields are separate from the tokens and reach the store only through saveEditedToken. Extended
 * permissions are tied to admin scope over all machines, and each setter that can end that
 * combination clears them.
 */
#include "ui/tokens/model/AccessTokensModel.h"

#include <algorithm>

#include "core/UserDefaultManager.h"
#include "server/access/SessionManager.h"
#include "ui/components/QtText.h"
#include "ui/components/model/Services.h"

namespace brennix {

namespace {

// The first entry with that id, or none.
ScopedToken* firstWithId(std::vector<ScopedToken>& tokens, const std::string& tokenId) {
    // The pointer goes into the caller's vector and is valid only until that vector is changed in
    // size.
    for (auto& token : tokens) {
        if (token.tokenId == tokenId) return &token;
    }
    return nullptr;
}

}  // namespace

// filterFromText searches this list, so a filter left out of it could not be found by its text.
const std::vector<AccessTokensModel::TokenFilter>& AccessTokensModel::allFilters() {
    static const std::vector<TokenFilter> filters = {TokenFilter::all, TokenFilter::active,
                                                     TokenFilter::disabled, TokenFilter::expired};
    return filters;
}

QString AccessTokensModel::filterText(TokenFilter filter) {
    switch (filter) {
        case TokenFilter::all: return QStringLiteral("All");
        case TokenFilter::active: return QStringLiteral("Active");
        case TokenFilter::disabled: return QStringLiteral("Disabled");
        case TokenFilter::expired: return QStringLiteral("Expired");
    }
    return {};
}

std::optional<AccessTokensModel::TokenFilter> AccessTokensModel::filterFromText(
    const QString& text) {
    for (TokenFilter filter : allFilters()) {
        if (filterText(filter) == text) return filter;
    }
    return std::nullopt;
}

AccessTokensModel::AccessTokensModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
    // now() reads deps_, which the initialiser list has already filled.
    editExpiresAt = tokentexts::defaultTokenExpiry(now());
}

AccessTokensModel::TimePoint AccessTokensModel::now() const { return deps_.services.now(); }

std::vector<std::string> AccessTokensModel::machineNames() const {
    // The callback is optional; calling an empty std::function would throw.
    return deps_.machineNames ? deps_.machineNames() : std::vector<std::string>{};
}

// A failed read empties both lists and keeps the failure message. The selected id is not touched,
// but selectedToken finds nothing until a later read brings the token back.
void AccessTokensModel::reload() {
    auto stored = deps_.store.scopedTokensRead();
    listFailure_ = stored.failureMessage();
    tokens_ = stored ? std::move(stored->tokens) : std::vector<ScopedToken>();
    unreadable_ = stored ? std::move(stored->unreadable) : std::vector<UnreadableScopedToken>();
    emit changed();
}

void AccessTokensModel::setFilter(TokenFilter filter) {
    filter_ = filter;
    emit changed();
}

void AccessTokensModel::setSearchText(const QString& text) {
    if (text == searchText_) return;
    searchText_ = text;
    emit changed();
}

// The filters overlap. A token that is switched off and past its expiry appears under both
// disabled and expired, but never under active, which needs it switched on and unexpired.
bool AccessTokensModel::keepsByFilter(const ScopedToken& token, TimePoint at) const {
    switch (filter_) {
        case TokenFilter::all: return true;
        case TokenFilter::active: return token.isActive && !token.isExpired(at);
        case TokenFilter::disabled: return !token.isActive;
        case TokenFilter::expired: return token.isExpired(at);
    }
    return true;
}

// An empty search keeps everything. Otherwise a part of the label or of one machine name is
// enough, in either case of letters.
bool AccessTokensModel::matchesSearch(const ScopedToken& token) const {
    if (searchText_.isEmpty()) return true;
    if (qt(token.label).contains(searchText_, Qt::CaseInsensitive)) return true;
    return std::any_of(token.vmNames.begin(), token.vmNames.end(), [this](const std::string& name) {
        return qt(name).contains(searchText_, Qt::CaseInsensitive);
    });
}

std::vector<ScopedToken> AccessTokensModel::filteredTokens() const {
    std::vector<ScopedToken> kept;
    for (const auto& token : tokens_) {
        if (keepsByFilter(token, now()) && matchesSearch(token)) kept.push_back(token);
    }
    return kept;
}

// Selecting the same token again does nothing, so a draft in progress survives. A different choice
// ends editing and fills the draft from the new token.
void AccessTokensModel::selectToken(const std::optional<std::string>& tokenId) {
    if (tokenId == selectedTokenId_) return;
    selectedTokenId_ = tokenId;
    isEditing_ = false;
    if (auto token = selectedToken()) populateEditFields(*token);
    emit changed();
}

std::optional<ScopedToken> AccessTokensModel::selectedToken() const {
    if (!selectedTokenId_) return std::nullopt;
    for (const auto& token : tokens_) {
        if (token.tokenId == *selectedTokenId_) return token;
    }
    return std::nullopt;
}

// The draft is filled again from the token, which drops whatever an earlier, cancelled edit left
// in the fields.
void AccessTokensModel::beginEditing() {
    auto token = selectedToken();
    if (!token) return;
    populateEditFields(*token);
    isEditing_ = true;
    emit changed();
}

void AccessTokensModel::cancelEditing() {
    isEditing_ = false;
    emit changed();
}

void AccessTokensModel::populateEditFields(const ScopedToken& token) {
    editLabel = qt(token.label);
    editVMNames = token.vmNames;
    editScope = token.scope;
    if (token.expiresAt) {
        editNeverExpires = false;
        editExpiresAt = *token.expiresAt;
    } else {
        editNeverExpires = true;
        // A token without expiry still gets a default date in the draft, ready for when the user
        // turns expiry on.
        editExpiresAt = tokentexts::defaultTokenExpiry(now());
    }
    // Stored extended flags count only for an admin token covering all machines; for any other
    // they are loaded as off.
    const bool extended = token.scope == ScopedToken::Scope::admin &&
                          tokentexts::coversAllMachines(token.vmNames);
    editExtTemplates = extended && token.extendedPermissions.templates;
    editExtNetworks = extended && token.extendedPermissions.networks;
    editExtImages = extended && token.extendedPermissions.images;
    emit editFieldsChanged();
}

bool AccessTokensModel::editCoversAllMachines() const {
    // A "*" entry in the list stands for all machines.
    return std::find(editVMNames.begin(), editVMNames.end(), "*") != editVMNames.end();
}

bool AccessTokensModel::editAllowsExtendedPermissions() const {
    return editScope == ScopedToken::Scope::admin && editCoversAllMachines();
}

// Callers take wasAllowed before they change the draft, so this acts only on the step from allowed
// to not allowed. With admin scope and {"*"}, turning all machines off leaves an empty list and
// clears the three flags. Turning it on again does not bring them back.
void AccessTokensModel::resetExtendedPermissionsIfNeeded(bool wasAllowed) {
    if (!wasAllowed || editAllowsExtendedPermissions()) return;
    editExtTemplates = false;
    editExtNetworks = false;
    editExtImages = false;
    resetNote_ = true;
    emit editFieldsChanged();
    emit resetNoteChanged();
    // Never cancelled: after several resets the note goes 2 seconds after the first.
    deps_.schedule(kResetNoteDuration, this, [this] {
        resetNote_ = false;
        emit resetNoteChanged();
    });
}

void AccessTokensModel::setEditScope(ScopedToken::Scope scope) {
    const bool wasAllowed = editAllowsExtendedPermissions();
    editScope = scope;
    resetExtendedPermissionsIfNeeded(wasAllowed);
}

// The list is replaced in both directions: switching on drops the names picked one by one, and
// switching off leaves none.
void AccessTokensModel::setEditAllVMs(bool on) {
    const bool wasAllowed = editAllowsExtendedPermissions();
    editVMNames = on ? std::vector<std::string>{"*"} : std::vector<std::string>{};
    emit editFieldsChanged();
    resetExtendedPermissionsIfNeeded(wasAllowed);
}

void AccessTokensModel::setEditMachine(const std::string& name, bool on) {
    const bool wasAllowed = editAllowsExtendedPermissions();
    if (on) {
        editVMNames.push_back(name);
    } else {
        std::erase(editVMNames, name);
    }
    resetExtendedPermissionsIfNeeded(wasAllowed);
}

// A label of spaces alone trims to nothing and fails, as does a draft with no machine chosen.
bool AccessTokensModel::editValidForSaving() const {
    return !tokentexts::trimmedLabel(editLabel).isEmpty() &&
           (editCoversAllMachines() || !editVMNames.empty());
}

// Returns true on failure, the reverse of outcome.success, so that callers can leave early on it.
bool AccessTokensModel::reportIfFailed(const Outcome& outcome) {
    if (outcome.success) return false;
    deps_.services.report(outcome.message.empty() ? "The access tokens could not be saved."
                                                  : outcome.message,
                          true);
    return true;
}

// Does not check the draft itself, so callers should ask editValidForSaving first. On any failure
// the editor stays open with the draft as it was.
bool AccessTokensModel::saveEditedToken(const std::string& tokenId) {
    if (!deps_.store.scopedTokenForId(tokenId)) return false;
    const bool extended = editAllowsExtendedPermissions();
    const std::string label = tokentexts::trimmedLabel(editLabel).toStdString();
    bool found = false;
    const auto outcome = deps_.store.modifyScopedTokens([&](std::vector<ScopedToken>& tokens) {
        // Looked up again in the list being modified, as the token may have gone since the first
        // check. found tells that case from a completed save.
        ScopedToken* token = firstWithId(tokens, tokenId);
        if (!token) return;
        found = true;
        token->label = label;
        token->vmNames = editVMNames;
        token->scope = editScope;
        token->expiresAt = editNeverExpires ? std::nullopt : std::optional(editExpiresAt);
        // Flags are written only if the draft's scope and machines allow them; otherwise a default
        // value replaces what was stored.
        token->extendedPermissions = extended ? ScopedToken::ExtendedPermissions{editExtTemplates,
                                                                                 editExtNetworks,
                                                                                 editExtImages}
                                              : ScopedToken::ExtendedPermissions{};
    });
    if (reportIfFailed(outcome) || !found) return false;
    isEditing_ = false;
    reload();
    return true;
}

void AccessTokensModel::setTokenActive(const std::string& tokenId, bool active) {
    if (deps_.store.scopedTokenForId(tokenId)) {
        reportIfFailed(deps_.store.modifyScopedTokens([&](std::vector<ScopedToken>& tokens) {
            if (ScopedToken* token = firstWithId(tokens, tokenId)) token->isActive = active;
        }));
    }
    // Runs after a failure too, so the list shows the stored state and not the one asked for.
    reload();
}

// The selection and editing end whatever the outcome; a failure is reported, and the reload shows
// whether the token is still there.
void AccessTokensModel::revokeSelectedToken() {
    if (!selectedTokenId_) return;
    reportIfFailed(deps_.store.deleteScopedToken(*selectedTokenId_));
    selectedTokenId_.reset();
    isEditing_ = false;
    reload();
}

// Takes the id directly because an unreadable entry is not in tokens_ and cannot be the selected
// token. The selection is left alone.
void AccessTokensModel::revokeUnreadableToken(const std::string& tokenId) {
    reportIfFailed(deps_.store.deleteScopedToken(tokenId));
    reload();
}

// Returns the token as the store gives it after the change. With no selection or a refusal from
// the store it returns none and reports nothing itself.
std::optional<ScopedToken> AccessTokensModel::rotateSelectedTokenSecret() {
    if (!selectedTokenId_) return std::nullopt;
    auto rotated = deps_.store.regenerateScopedTokenSecret(*selectedTokenId_);
    if (!rotated) return std::nullopt;
    reload();
    return rotated;
}

// Nothing changes until the user confirms. The token is then found by id in the store, so the
// caller's copy serves only for its id and secret.
void AccessTokensModel::disableTokenTwoFactor(const ScopedToken& token) {
    if (!deps_.services.confirm("Disable Two-Factor Authentication?",
                                "All active web dashboard sessions for this token will be "
                                "invalidated.")) {
        return;
    }
    if (deps_.store.scopedTokenForId(token.tokenId)) {
        reportIfFailed(deps_.store.modifyScopedTokens([&](std::vector<ScopedToken>& tokens) {
            if (ScopedToken* stored = firstWithId(tokens, token.tokenId)) {
                stored->totpSecret.reset();
            }
        }));
    }
    // Sessions are matched by secret, not by id, so the token passed in must carry the secret they
    // were opened with. The session manager is optional.
    if (deps_.sessions) deps_.sessions->removeSessionsWithTokenSecret(token.secret);
    reload();
}

}  // namespace brennix
