/*
 * Holds the fields of a new access token's form and turns them into a stored record. The setters
 * keep related fields consistent and emit changed(); the expiry and extended permission fields are
 * public and written directly, so createToken() takes them as they stand. createToken() checks the
 * form, draws an identifier and a secret, and appends the record to the store, returning none as
 * soon as one of these steps fails.
 */
#include "ui/tokens/model/CreateTokenModel.h"

#include <QTextBoundaryFinder>

#include "core/UserDefaultManager.h"
#include "server/access/SecureRandom.h"
#include "ui/components/model/Services.h"

namespace brennix {

namespace {

// The first `limit` characters as the person sees them (grapheme clusters).
QString firstCharacters(const QString& text, int limit) {
    // Counts grapheme boundaries, so a letter with a combining accent counts once and is never cut
    // in two. A text with fewer characters than the limit runs out of boundaries and comes back
    // whole.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) {
        if (++count == limit) {
            return text.left(finder.position());
        }
    }
    return text;
}

}  // namespace

CreateTokenModel::CreateTokenModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)) {
    if (!deps_.randomUUID) deps_.randomUUID = [] { return randomUUIDText(); };
    expiresAt = tokentexts::defaultTokenExpiry(deps_.services.now());
}

void CreateTokenModel::setLabel(const QString& label) {
    label_ = firstCharacters(label, kLabelLimit);
    labelError_.reset();
    emit changed();
}

void CreateTokenModel::setAllVMs(bool on) {
    if (on == allVMs_) return;
    // Read before the change: the reset is for the step from shown to hidden only, so the note
    // does not appear when the permissions were hidden already.
    const bool wasShown = showsExtendedPermissions();
    // The picked machines stay in selectedVMs_, so switching back finds them again.
    allVMs_ = on;
    vmError_.reset();
    if (wasShown && !showsExtendedPermissions()) resetExtendedPermissions();
    emit changed();
}

void CreateTokenModel::setMachineSelected(const std::string& name, bool on) {
    if (on) {
        selectedVMs_.insert(name);
    } else {
        selectedVMs_.erase(name);
    }
    vmError_.reset();
    emit changed();
}

void CreateTokenModel::setScope(ScopedToken::Scope scope) {
    if (scope == scope_) return;
    const bool wasShown = showsExtendedPermissions();
    scope_ = scope;
    if (wasShown && !showsExtendedPermissions()) resetExtendedPermissions();
    emit changed();
}

void CreateTokenModel::resetExtendedPermissions() {
    extTemplates = false;
    extNetworks = false;
    extImages = false;
    resetNote_ = true;
    // Never cancelled: the first wait to end clears the note.
    deps_.schedule(std::chrono::milliseconds(2000), this, [this] {
        resetNote_ = false;
        emit changed();
    });
}

bool CreateTokenModel::showsExtendedPermissions() const {
    return scope_ == ScopedToken::Scope::admin && allVMs_;
}

bool CreateTokenModel::canCreate() const {
    return !tokentexts::trimmedLabel(label_).isEmpty() && (allVMs_ || !selectedVMs_.empty());
}

std::optional<ScopedToken> CreateTokenModel::createToken() {
    const QString trimmed = tokentexts::trimmedLabel(label_);
    // Both checks run before the first return, so a form lacking a label and a machine gets both
    // messages at once.
    if (trimmed.isEmpty()) labelError_ = QStringLiteral("Label is required.");
    if (!allVMs_ && selectedVMs_.empty()) {
        vmError_ = QStringLiteral("Select at least one VM.");
        emit changed();
        return std::nullopt;
    }
    if (trimmed.isEmpty()) {
        emit changed();
        return std::nullopt;
    }

    ScopedToken token;
    token.label = trimmed.toStdString();
    if (allVMs_) {
        token.vmNames = {"*"};
    } else {
        // The set hands the names over sorted and without duplicates, whatever the order of the
        // clicks.
        token.vmNames.assign(selectedVMs_.begin(), selectedVMs_.end());
    }
    token.scope = scope_;
    token.expiresAt = neverExpires ? std::nullopt : std::optional(expiresAt);
    // Copied only while the form shows them; otherwise the record keeps its default permissions.
    if (showsExtendedPermissions()) {
        token.extendedPermissions = {extTemplates, extNetworks, extImages};
    }
    auto tokenId = deps_.randomUUID();
    // The secret is a second, separate draw, skipped when the first one failed.
    auto secret = tokenId ? deps_.randomUUID() : std::nullopt;
    if (!tokenId || !secret) {
        deps_.services.report("Random number generator failed", true);
        return std::nullopt;
    }
    token.tokenId = std::move(*tokenId);
    token.secret = std::move(*secret);
    token.createdAt = deps_.services.now();
    token.isActive = true;

    const auto outcome = deps_.store.modifyScopedTokens(
        [&token](std::vector<ScopedToken>& tokens) { tokens.push_back(token); });
    if (!outcome.success) {
        deps_.services.report(outcome.message.empty() ? "The access token could not be saved."
                                                      : outcome.message,
                              true);
        return std::nullopt;
    }
    return token;
}

}  // namespace brennix
