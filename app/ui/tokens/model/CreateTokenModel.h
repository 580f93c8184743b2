#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/ScopedToken.h"
#include "ui/tokens/model/TokenTexts.h"

namespace brennix {

class Services;
class UserDefaultManager;

// The form of the "New Access Token" sheet and the creation of the token. Main thread.
class CreateTokenModel : public QObject {
    Q_OBJECT
public:
    using TimePoint = std::chrono::system_clock::time_point;
    static constexpr int kLabelLimit = 100;

    struct Dependencies {
        UserDefaultManager& store;
        // The clock and failure reports.
        Services& services;
        // A random UUID text, none when the generator failed; the checked system generator.
        std::function<std::optional<std::string>()> randomUUID;
        DelayScheduler schedule = timerScheduler();
    };

    explicit CreateTokenModel(Dependencies dependencies, QObject* parent = nullptr);

    const QString& label() const { return label_; }
    // Clears the label message; keeps the first 100 characters as the person sees them.
    void setLabel(const QString& label);
    bool allVMs() const { return allVMs_; }
    void setAllVMs(bool on);
    const std::set<std::string>& selectedVMs() const { return selectedVMs_; }
    void setMachineSelected(const std::string& name, bool on);
    ScopedToken::Scope scope() const { return scope_; }
    void setScope(ScopedToken::Scope scope);

    bool neverExpires = true;
    TimePoint expiresAt;
    bool extTemplates = false;
    bool extNetworks = false;
    bool extImages = false;

    const std::optional<QString>& labelError() const { return labelError_; }
    const std::optional<QString>& vmError() const { return vmError_; }
    bool extPermsResetNote() const { return resetNote_; }

    bool showsExtendedPermissions() const;
    bool canCreate() const;

    // Checks the form (setting its messages), then appends the new token to the store. The
    // stored record; none when the form is incomplete, no random identifier could be made or
    // the store refused the write (both reported as errors; nothing stored).
    std::optional<ScopedToken> createToken();

signals:
    // A field, a message or the note changed.
    void changed();

private:
    void resetExtendedPermissions();

    Dependencies deps_;
    QString label_;
    bool allVMs_ = true;
    std::set<std::string> selectedVMs_;
    ScopedToken::Scope scope_ = ScopedToken::Scope::operator_;
    std::optional<QString> labelError_;
    std::optional<QString> vmError_;
    bool resetNote_ = false;
};

}  // namespace brennix
