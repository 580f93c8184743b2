#pragma once

#include <functional>
#include <string>

#include "core/ScopedToken.h"
#include "ui/components/view/Sheets.h"
#include "ui/tokens/model/TokenTexts.h"

class QLabel;
class QToolButton;

namespace brennix {

class Services;

// Shows a token's secret once, after it was created or rotated. Only "Done, I've Saved It"
// closes it, and only after the secret was copied; Escape and the close button do nothing.
class TokenRevealSheet : public Sheet {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kCopiedDuration{2000};

    TokenRevealSheet(ScopedToken token, Services& services, std::function<void()> onDismiss,
                     QWidget* parent, DelayScheduler schedule = timerScheduler());

    const ScopedToken& token() const { return token_; }
    bool secretCopied() const { return secretCopied_; }
    bool idCopied() const { return idCopied_; }
    bool hasEverCopied() const { return hasEverCopied_; }

    QToolButton* copyButton() const { return copy_; }
    QToolButton* copyIdButton() const { return copyId_; }
    QPushButton* doneButton() const { return done_; }
    QLabel* caption() const { return caption_; }

    void copySecret();
    void copyTokenId();

public slots:
    // Does nothing: the sheet cannot be dismissed this way.
    void reject() override;

private:
    void updateState();
    void copy(const std::string& text, bool& copiedFlag);

    ScopedToken token_;
    Services& services_;
    std::function<void()> onDismiss_;
    DelayScheduler schedule_;
    bool secretCopied_ = false;
    bool idCopied_ = false;
    bool hasEverCopied_ = false;
    QToolButton* copy_ = nullptr;
    QToolButton* copyId_ = nullptr;
    QPushButton* done_ = nullptr;
    QLabel* caption_ = nullptr;
};

}  // namespace brennix
