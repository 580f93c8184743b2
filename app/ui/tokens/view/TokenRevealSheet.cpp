/*
 * Lays out the sheet that hands over a token's secret and keeps its way out shut until that secret
 * has been copied. The constructor builds header, scrolling cards and footer once from the token
 * it holds, then calls updateState(), which alone turns the three flags into what the buttons and
 * caption show. Both copy buttons go through copy(), which sets a flag, refreshes, and schedules
 * the flag's reset. The "Copied!" flags are temporary, while hasEverCopied_ is never cleared and
 * decides whether Done is enabled.
 */
#include "ui/tokens/view/TokenRevealSheet.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/components/QtText.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/MiddleElidedLabel.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/tokens/view/TokenStyle.h"

namespace brennix {

namespace {

// The style is bound to the frame's object name because a bare QFrame rule would also match the
// QLabels inside, as QLabel derives from QFrame. The name given here therefore serves as both
// object name and selector, and renaming the frame later would lose the style.
QFrame* card(QWidget* parent, const QString& name) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: palette(base); border-radius: 8px; }")
                             .arg(name));
    return frame;
}

// The row ends in a stretch, so a widget the caller adds afterwards lands at the right edge; the
// "Copy now" note of the secret block relies on that. The layout has no owner until the caller
// adds it to another one.
QHBoxLayout* titledRow(const QString& title, const QString& symbol, QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    auto* icon = new QLabel(parent);
    icon->setPixmap(SymbolIcon::icon(symbol).pixmap(14, 14));
    row->addWidget(icon);
    row->addWidget(tokenstyle::text(title, tokenstyle::subheadline(QFont::DemiBold), QColor(), parent));
    row->addStretch();
    return row;
}

QToolButton* makeCopyButton(const QString& name, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setFont(tokenstyle::caption());
    button->setAutoRaise(false);
    return button;
}

// The normal colour is read from the application's palette, not the button's, since the button's
// own palette still holds the green of an earlier "Copied!" state.
void showCopyState(QToolButton* button, bool copied, const QString& normal) {
    button->setText(copied ? QStringLiteral("Copied!") : normal);
    button->setIcon(SymbolIcon::icon(copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc")));
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText,
                     copied ? tokenstyle::green() : QApplication::palette().color(QPalette::ButtonText));
    button->setPalette(palette);
}

}  // namespace

// Services is kept by reference and has to outlive the sheet, while the token, the callback and
// the scheduler are the sheet's own.
TokenRevealSheet::TokenRevealSheet(ScopedToken token, Services& services,
                                   std::function<void()> onDismiss, QWidget* parent,
                                   DelayScheduler schedule)
    : Sheet(parent),
      token_(std::move(token)),
      services_(services),
      onDismiss_(std::move(onDismiss)),
      schedule_(std::move(schedule)) {
    setObjectName("tokenRevealSheet");
    setWindowTitle("Token Created Successfully");
    setFixedWidth(480);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Header.
    auto* header = new QVBoxLayout;
    header->setContentsMargins(0, 24, 0, 20);
    header->setSpacing(8);
    auto* check = new QLabel(this);
    check->setPixmap(SymbolIcon::tinted("checkmark.circle.fill", tokenstyle::green(), 36).pixmap(36, 36));
    header->addWidget(check, 0, Qt::AlignHCenter);
    auto* title = tokenstyle::text("Token Created Successfully", tokenstyle::title2(), QColor(), this);
    title->setObjectName("revealTitle");
    header->addWidget(title, 0, Qt::AlignHCenter);
    column->addLayout(header);
    column->addWidget(tokenstyle::divider(this));

    auto* scroll = tokenstyle::scrollArea(this);
    auto* content = new QWidget(scroll);
    auto* blocks = new QVBoxLayout(content);
    blocks->setContentsMargins(20, 20, 20, 20);
    blocks->setSpacing(20);

    // Summary card.
    auto* summary = card(content, "revealSummary");
    auto* rows = new QVBoxLayout(summary);
    rows->setContentsMargins(12, 12, 12, 12);
    rows->setSpacing(8);
    // Each value sits beside its name and is found by the object name "summary" plus that name,
    // for example "summaryExpires". A token without an expiry date shows "Never", so the optional
    // is read only when it is set.
    const std::pair<QString, QString> summaryRows[] = {
        {"Label", qt(token_.label)},
        {"VMs", qt(tokentexts::machineList(token_.vmNames))},
        {"Access", qt(tokentexts::scopeName(token_.scope))},
        {"Expires", token_.expiresAt
                        ? qt(DateText::shown(*token_.expiresAt, DateText::Time::shortTime))
                        : QStringLiteral("Never")},
    };
    for (const auto& [name, value] : summaryRows) {
        auto* row = new QHBoxLayout;
        auto* nameLabel = tokenstyle::text(name, tokenstyle::caption(), tokenstyle::secondary(this), summary);
        nameLabel->setFixedWidth(60);
        row->addWidget(nameLabel);
        auto* valueLabel = tokenstyle::text(value, tokenstyle::caption(QFont::Medium), QColor(), summary);
        valueLabel->setObjectName("summary" + name);
        row->addWidget(valueLabel, 1);
        rows->addLayout(row);
    }
    blocks->addWidget(summary);

    // Secret block.
    auto* secretBlock = new QVBoxLayout;
    secretBlock->setSpacing(8);
    auto* secretHeader = titledRow("Token Secret", "key.fill", content);
    secretHeader->addWidget(tokenstyle::text("Copy now — shown once", tokenstyle::caption(),
                                             tokenstyle::secondary(this), content));
    secretBlock->addLayout(secretHeader);
    auto* secretBox = new QFrame(content);
    secretBox->setObjectName("secretBox");
    secretBox->setStyleSheet(
        "QFrame#secretBox { background: palette(base); border: 1px solid palette(mid); "
        "border-radius: 6px; }");
    auto* secretRow = new QHBoxLayout(secretBox);
    secretRow->setContentsMargins(10, 10, 10, 10);
    auto* secret = new MiddleElidedLabel(secretBox);
    secret->setObjectName("secretText");
    // The label gets the whole secret and shortens it only for display. Copying reads
    // token_.secret, so the clipboard text does not depend on how much fits the width.
    secret->setFullText(qt(token_.secret));
    secret->setFont(tokenstyle::font(0, QFont::Normal, true));
    secretRow->addWidget(secret, 1);
    copy_ = makeCopyButton("copySecret", secretBox);
    connect(copy_, &QToolButton::clicked, this, &TokenRevealSheet::copySecret);
    secretRow->addWidget(copy_);
    secretBlock->addWidget(secretBox);
    blocks->addLayout(secretBlock);

    // Warning callout.
    auto* warning = new QFrame(content);
    warning->setObjectName("revealWarning");
    warning->setStyleSheet(
        "QFrame#revealWarning { background: rgba(240,140,0,0.08); border: 1px solid "
        "rgba(240,140,0,0.2); border-radius: 8px; }");
    auto* warningRow = new QHBoxLayout(warning);
    warningRow->setContentsMargins(12, 12, 12, 12);
    warningRow->setSpacing(10);
    auto* triangle = new QLabel(warning);
    triangle->setPixmap(SymbolIcon::tinted("exclamationmark.triangle.fill", tokenstyle::orange(), 16)
                            .pixmap(16, 16));
    warningRow->addWidget(triangle, 0, Qt::AlignTop);
    auto* warningText = new QLabel(warning);
    warningText->setTextFormat(Qt::MarkdownText);
    warningText->setText("This token secret will **not be shown again**. Copy it now and store it "
                         "in a password manager or CI secrets vault.");
    warningText->setWordWrap(true);
    warningText->setStyleSheet("background: transparent; border: none;");
    warningRow->addWidget(warningText, 1);
    blocks->addWidget(warning);

    // Token ID card.
    auto* idCard = card(content, "revealTokenId");
    auto* idColumn = new QVBoxLayout(idCard);
    idColumn->setContentsMargins(12, 12, 12, 12);
    idColumn->setSpacing(8);
    idColumn->addLayout(titledRow("Token ID", "number", idCard));
    auto* idRow = new QHBoxLayout;
    auto* id = new MiddleElidedLabel(idCard);
    id->setObjectName("tokenIdText");
    id->setFullText(qt(token_.tokenId));
    id->setFont(tokenstyle::font(-1, QFont::Normal, true));
    idRow->addWidget(id, 1);
    copyId_ = makeCopyButton("copyTokenId", idCard);
    connect(copyId_, &QToolButton::clicked, this, &TokenRevealSheet::copyTokenId);
    idRow->addWidget(copyId_);
    idColumn->addLayout(idRow);
    auto* hint = tokenstyle::text("Use this ID with zelk token commands and the API to manage this token.",
                                  tokenstyle::caption(), tokenstyle::secondary(this), idCard);
    hint->setWordWrap(true);
    idColumn->addWidget(hint);
    blocks->addWidget(idCard);
    // Takes up the height left over when the cards are shorter than the viewport, so they stay
    // together at the top.
    blocks->addStretch();

    scroll->setWidget(content);
    // Only the scroll area has a stretch factor, so it absorbs the spare height while header and
    // footer remain in view.
    column->addWidget(scroll, 1);
    column->addWidget(tokenstyle::divider(this));

    // Footer.
    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(20, 12, 20, 20);
    footer->setSpacing(8);
    caption_ = tokenstyle::text("Copy the secret above before dismissing", tokenstyle::caption(),
                                tokenstyle::secondary(this), this);
    caption_->setObjectName("revealCaption");
    footer->addWidget(caption_, 0, Qt::AlignHCenter);
    done_ = new QPushButton(SymbolIcon::icon("checkmark.shield.fill"), "Done, I've Saved It", this);
    done_->setObjectName("revealDone");
    // In a dialog an auto-default button can be triggered by Enter; turning that off means the
    // sheet is left by a deliberate press.
    done_->setAutoDefault(false);
    // The click does not close the sheet itself but leaves that to the callback. With an empty
    // callback the press has no effect.
    connect(done_, &QPushButton::clicked, this, [this] {
        if (onDismiss_) onDismiss_();
    });
    footer->addWidget(done_);
    column->addLayout(footer);

    setMinimumHeight(640);
    // Has to come after both copy buttons, the caption and Done exist, because updateState() uses
    // all four without checking. The first call shows the caption and disables Done.
    updateState();
}

// Left empty on purpose: the inherited dismissal is not called, and neither is onDismiss_.
void TokenRevealSheet::reject() {}

// The lasting flag is set before copy(), whose immediate updateState() then already enables Done
// and hides the caption.
void TokenRevealSheet::copySecret() {
    hasEverCopied_ = true;
    copy(token_.secret, secretCopied_);
}

// Leaves hasEverCopied_ alone, so copying just the ID does not unlock Done.
void TokenRevealSheet::copyTokenId() { copy(token_.tokenId, idCopied_); }

// The flag is passed by reference and used again after the delay, so it must be a member of the
// sheet, not a caller's local. Copies at 0 ms and 1500 ms give resets at 2000 ms and 3500 ms: the
// first ends "Copied!" 500 ms after the second copy, and the later one finds the flag already
// false.
void TokenRevealSheet::copy(const std::string& text, bool& copiedFlag) {
    services_.copyText(text);
    copiedFlag = true;
    updateState();
    // Never cancelled: a second copy does not move the first reset.
    schedule_(kCopiedDuration, this, [this, &copiedFlag] {
        copiedFlag = false;
        updateState();
    });
}

// Safe to repeat at any time after construction, as it derives everything from the flags and
// changes none of them. When a reset fires, the button text goes back to normal but Done stays
// enabled.
void TokenRevealSheet::updateState() {
    showCopyState(copy_, secretCopied_, QStringLiteral("Copy"));
    showCopyState(copyId_, idCopied_, QStringLiteral("Copy ID"));
    caption_->setVisible(!hasEverCopied_);
    done_->setEnabled(hasEverCopied_);
}

}  // namespace brennix
