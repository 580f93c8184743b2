/*
 * Shows the model's token state as one of three stacked pages and turns button clicks into model
 * calls. The constructor builds the placeholder and two empty scroll areas; refresh() then picks
 * the page and fills the scroll area it needs, through buildDetails() or a new TokenEditForm. The
 * pane connects to no model signal, so refresh() has to be called after the selection, the token
 * or the editing state changes. The details are rebuilt on each draw, while the edit form is kept
 * across refreshes for as long as editing lasts.
 */
#include "ui/tokens/view/TokenDetailPane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "ui/components/QtText.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/Services.h"
#include "ui/components/view/ControlStyle.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/tokens/model/AccessTokensModel.h"
#include "ui/tokens/view/FlowLayout.h"
#include "ui/tokens/view/TokenEditForm.h"
#include "ui/tokens/view/TokenStyle.h"

namespace brennix {

namespace {

// A section: an upper-case heading with its symbol over the content.
QVBoxLayout* addSection(QVBoxLayout* column, const QString& title, const QString& symbol,
                        QWidget* parent) {
    // The section is nested into the column before it is returned, so a caller only appends its
    // content. Layouts do not own widgets, which is why the labels take the given parent and go
    // away with it.
    auto* section = new QVBoxLayout;
    section->setSpacing(8);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(4);
    heading->addWidget(tokenstyle::symbol(symbol, tokenstyle::secondary(parent), 12, parent));
    auto* text = tokenstyle::text(title.toUpper(), tokenstyle::caption(QFont::DemiBold),
                                  tokenstyle::secondary(parent), parent);
    // Starts from the label's own font, so only the letter spacing changes and the caption size
    // and weight stay.
    QFont font = text->font();
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    text->setFont(font);
    heading->addWidget(text);
    heading->addStretch();
    section->addLayout(heading);
    column->addLayout(section);
    return section;
}

}  // namespace

TokenDetailPane::TokenDetailPane(AccessTokensModel& model, Services& services, std::string locale,
                                 Actions actions, QWidget* parent)
    : QWidget(parent),
      model_(model),
      services_(services),
      locale_(std::move(locale)),
      actions_(std::move(actions)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The order in which pages are added below fixes their numbers: placeholder 0, details 1, edit
    // form 2. refresh() and page() rely on these, so a new page belongs at the end.
    stack_ = new QStackedWidget(this);
    layout->addWidget(stack_);

    auto* placeholder = new QWidget(stack_);
    placeholder->setObjectName("tokenPlaceholder");
    auto* column = new QVBoxLayout(placeholder);
    column->setSpacing(12);
    column->addStretch();
    column->addWidget(tokenstyle::symbol("key.horizontal", tokenstyle::secondary(this), 40, placeholder),
                      0, Qt::AlignHCenter);
    column->addWidget(tokenstyle::text("Select a token to view details", tokenstyle::subheadline(),
                                       tokenstyle::secondary(this), placeholder),
                      0, Qt::AlignHCenter);
    auto* hint = tokenstyle::text(
        "Create tokens to grant limited API access\nto specific VMs without sharing your master token.",
        tokenstyle::caption(), tokenstyle::secondary(this), placeholder);
    hint->setAlignment(Qt::AlignHCenter);
    column->addWidget(hint, 0, Qt::AlignHCenter);
    column->addStretch();
    stack_->addWidget(placeholder);

    detailScroll_ = new QScrollArea(stack_);
    detailScroll_->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the viewport's width, so that wrapped labels and the chips reflow
    // when the pane is resized. The same holds for the edit page.
    detailScroll_->setWidgetResizable(true);
    stack_->addWidget(detailScroll_);
    editScroll_ = new QScrollArea(stack_);
    editScroll_->setFrameShape(QFrame::NoFrame);
    editScroll_->setWidgetResizable(true);
    stack_->addWidget(editScroll_);
    // Comes last because it fills the scroll areas and switches between pages that must already be
    // in the stack.
    refresh();
}

int TokenDetailPane::page() const { return stack_->currentIndex(); }

// The selection is tested before the editing flag, so an editing state without a selected token
// still shows the placeholder. Only the details branch tears down both the old form and the old
// details.
void TokenDetailPane::refresh() {
    const auto token = model_.selectedToken();
    if (!token) {
        stack_->setCurrentIndex(0);
        // Makes the next edit build a new form. The old one stays in its hidden scroll area until
        // then, so editForm() can still return it while the placeholder is showing.
        wasEditing_ = false;
        return;
    }
    if (model_.isEditing()) {
        // The form is made when editing starts and kept while it lasts.
        if (!wasEditing_ || editForm_ == nullptr) {
            // takeWidget hands ownership back to the caller, so the old form has to be deleted
            // here. The deletion is deferred because a refresh can be reached from a signal of one
            // of the form's own buttons, which must outlive its handler.
            if (QWidget* old = editScroll_->takeWidget()) old->deleteLater();
            // The form reads the model's edit fields in its constructor, so the model must have
            // entered editing before this point. The scroll area takes ownership on the next line.
            editForm_ = new TokenEditForm(model_);
            editScroll_->setWidget(editForm_);
        }
        wasEditing_ = true;
        stack_->setCurrentIndex(2);
        return;
    }
    wasEditing_ = false;
    if (QWidget* old = editScroll_->takeWidget()) old->deleteLater();
    // Cleared together with the removal, so editForm() does not return a form that is waiting to
    // be deleted.
    editForm_ = nullptr;
    // The page is replaced as a whole instead of being updated in place. A pointer taken from
    // details() is therefore good only until the next refresh.
    if (QWidget* old = detailScroll_->takeWidget()) old->deleteLater();
    details_ = buildDetails();
    detailScroll_->setWidget(details_);
    stack_->setCurrentIndex(1);
}

// Needs a selected token: the optional is dereferenced without a test, and refresh() has returned
// earlier when there is none. The token is copied, so the page and its handlers describe the same
// state even if the model changes while they exist.
QWidget* TokenDetailPane::buildDetails() {
    const ScopedToken token = *model_.selectedToken();
    // Read once, so that the status badge, the expiry note and the last-use text are all worked
    // out for the same moment.
    const auto now = model_.now();
    // Has no parent until refresh() puts it into the scroll area. The widgets below are created
    // under it, so deleting it removes the whole page.
    auto* content = new QWidget;
    content->setObjectName("tokenDetails");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(20);

    // Header.
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* label = tokenstyle::text(qt(token.label), tokenstyle::title2(), QColor(), content);
    label->setObjectName("detailLabel");
    titles->addWidget(label);
    titles->addWidget(tokenstyle::text(
        "Created " + qt(DateText::shown(token.createdAt, DateText::Time::shortTime)),
        tokenstyle::caption(), tokenstyle::secondary(this), content));
    header->addLayout(titles);
    header->addStretch();
    auto* status =
        tokenstyle::badge(qt(tokentexts::statusWord(token, now)),
                          tokenstyle::toneColor(tokentexts::statusTone(token, now), this), 0.15, 8,
                          3, 5, tokenstyle::caption(QFont::Medium), content);
    status->setObjectName("detailStatus");
    header->addWidget(status, 0, Qt::AlignTop);
    column->addLayout(header);
    column->addWidget(tokenstyle::divider(content));

    // Machines.
    auto* machines = addSection(column, "Virtual Machines", "server.rack", content);
    // A token for all machines gets a single row. The check for missing machines sits in the other
    // branch, as it needs names to compare.
    if (tokentexts::coversAllMachines(token.vmNames)) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(tokenstyle::symbol("star.fill", tokenstyle::yellow(), 12, content));
        auto* all = tokenstyle::text("All VMs", tokenstyle::subheadline(), QColor(), content);
        all->setObjectName("detailAllVMs");
        row->addWidget(all);
        row->addStretch();
        machines->addLayout(row);
    } else {
        auto* chips = new QWidget(content);
        chips->setObjectName("detailChips");
        // Passing chips as the parent installs the flow as its layout, so addWidget also places
        // each badge in it.
        auto* flow = new FlowLayout(6, chips);
        for (const auto& name : token.vmNames) {
            flow->addWidget(tokenstyle::badge(qt(name), tokenstyle::accent(this), 0.1, 8, 3, 4,
                                              tokenstyle::caption(), chips));
        }
        // The height of the chips depends on the width: badges that fit one row in a wide pane
        // need several in a narrow one. The policy declares this so that the column can ask for
        // the height at its actual width.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        chips->setSizePolicy(policy);
        machines->addWidget(chips);
        // Compares the token's names with the machines the model knows now, so the warning can
        // come and go between refreshes without the token changing.
        const auto missing = tokentexts::missingMachines(token.vmNames, model_.machineNames());
        if (!missing.empty()) {
            auto* warning = new QHBoxLayout;
            warning->setContentsMargins(0, 4, 0, 0);
            warning->setSpacing(6);
            warning->addWidget(tokenstyle::symbol("exclamationmark.triangle.fill", tokenstyle::orange(), 12,
                                           content),
                               0, Qt::AlignTop);
            auto* text = tokenstyle::text(qt(tokentexts::missingMachineWarning(missing)),
                                          tokenstyle::caption(), tokenstyle::orange(), content);
            text->setObjectName("detailMissing");
            text->setWordWrap(true);
            // The stretch gives the label the rest of the row, which it needs to wrap sensibly
            // beside the symbol.
            warning->addWidget(text, 1);
            machines->addLayout(warning);
        }
    }

    // Access level.
    auto* access = addSection(column, "Access Level", "lock.shield", content);
    auto* scopeRow = new QHBoxLayout;
    scopeRow->setSpacing(10);
    auto* dot = new tokenstyle::Dot(tokenstyle::scopeColor(token.scope), 8, content);
    scopeRow->addWidget(dot, 0, Qt::AlignTop);
    auto* scopeTexts = new QVBoxLayout;
    scopeTexts->setSpacing(2);
    scopeTexts->addWidget(tokenstyle::text(qt(tokentexts::scopeName(token.scope)),
                                           tokenstyle::subheadline(QFont::Medium), QColor(),
                                           content));
    auto* description =
        tokenstyle::text(qt(tokentexts::scopeDescription(token.scope)), tokenstyle::caption(),
                         tokenstyle::secondary(this), content);
    description->setWordWrap(true);
    scopeTexts->addWidget(description);
    scopeRow->addLayout(scopeTexts, 1);
    access->addLayout(scopeRow);
    // Both conditions are needed. An admin token limited to two named machines shows no block,
    // whatever its three flags say, and neither does an operator token for all machines.
    if (token.scope == ScopedToken::Scope::admin && tokentexts::coversAllMachines(token.vmNames)) {
        auto* block = new QWidget(content);
        block->setObjectName("detailExtended");
        auto* blockColumn = new QVBoxLayout(block);
        blockColumn->setContentsMargins(0, 0, 0, 0);
        blockColumn->setSpacing(4);
        blockColumn->addWidget(tokenstyle::text("Extended Permissions", tokenstyle::caption(QFont::DemiBold),
                                                tokenstyle::secondary(this), block));
        auto* indicators = new QHBoxLayout;
        indicators->setSpacing(14);
        const std::pair<QString, bool> flags[] = {
            {"Templates", token.extendedPermissions.templates},
            {"Networks", token.extendedPermissions.networks},
            {"Images", token.extendedPermissions.images},
        };
        // Permissions that are not granted are listed too, with an open circle and the secondary
        // colour, so all three names appear whenever the block does.
        for (const auto& [name, granted] : flags) {
            auto* indicator = new QHBoxLayout;
            indicator->setSpacing(4);
            indicator->addWidget(tokenstyle::symbol(granted ? "checkmark.circle.fill" : "circle",
                                             granted ? tokenstyle::accent(this) : tokenstyle::secondary(this),
                                             11, block));
            indicator->addWidget(tokenstyle::text(name, tokenstyle::caption(),
                                                  granted ? QColor() : tokenstyle::secondary(this), block));
            indicators->addLayout(indicator);
        }
        indicators->addStretch();
        blockColumn->addLayout(indicators);
        access->addWidget(block);
    }

    // Expiry.
    auto* expiry = addSection(column, "Expiry", "calendar", content);
    // An absent expiry means the token does not run out, so there is no date to format and no note
    // to work out.
    if (!token.expiresAt) {
        expiry->addWidget(tokenstyle::text("Never expires", tokenstyle::subheadline(),
                                           tokenstyle::secondary(this), content));
    } else {
        auto* row = new QHBoxLayout;
        row->addWidget(
            tokenstyle::text(qt(DateText::shown(*token.expiresAt, DateText::Time::none)),
                             tokenstyle::subheadline(), QColor(), content));
        row->addStretch();
        // The note supplies both its wording and its tone; the tone is turned into a colour here,
        // so the text rules stay free of widgets.
        const auto note = tokentexts::expiryNote(*token.expiresAt, now);
        auto* noteLabel = tokenstyle::text(qt(note.text), tokenstyle::caption(),
                                           tokenstyle::toneColor(note.tone, this), content);
        noteLabel->setObjectName("detailExpiryNote");
        row->addWidget(noteLabel);
        expiry->addLayout(row);
    }

    // Activity.
    auto* activity = addSection(column, "Activity", "clock", content);
    if (!token.lastUsedAt) {
        activity->addWidget(tokenstyle::text("Never used", tokenstyle::subheadline(),
                                             tokenstyle::secondary(this), content));
    } else {
        auto* used = tokenstyle::text(qt(tokentexts::relativeTime(*token.lastUsedAt, now, locale_)),
                                      tokenstyle::subheadline(), QColor(), content);
        used->setObjectName("detailLastUsed");
        activity->addWidget(used);
        // The address is looked at only when a last use is known. A token with an address but no
        // time of use shows just "Never used".
        if (token.lastUsedFromIP) {
            activity->addWidget(tokenstyle::text(qt(*token.lastUsedFromIP),
                                                 tokenstyle::font(-1, QFont::Normal, true),
                                                 tokenstyle::secondary(this), content));
        }
    }

    // Token ID.
    auto* idSection = addSection(column, "Token ID", "number", content);
    auto* idRow = new QHBoxLayout;
    auto* id = tokenstyle::text(qt(token.tokenId), tokenstyle::font(-1, QFont::Normal, true),
                                tokenstyle::secondary(this), content);
    id->setObjectName("detailTokenId");
    // Lets part of the ID be selected by hand; the button beside it copies the whole.
    id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    idRow->addWidget(id);
    idRow->addStretch();
    // The handler keeps its own copy of the ID, because it runs long after this function and its
    // local token are gone. The enable and disable button below uses the same copy.
    const std::string tokenId = token.tokenId;
    auto* copy = new IconButtonView([this, tokenId] { services_.copyText(tokenId); }, "doc.on.doc", 2,
                                    12, QColor(), content);
    copy->setObjectName("copyTokenId");
    copy->setToolTip("Copy Token ID");
    idRow->addWidget(copy);
    idSection->addLayout(idRow);

    // Two-factor.
    auto* twoFactor = addSection(column, "Two-Factor Auth", "shield.lefthalf.filled", content);
    auto* factorRow = new QHBoxLayout;
    // Only the presence of a secret decides the row; its value is not drawn.
    if (token.totpSecret) {
        factorRow->setSpacing(8);
        factorRow->addWidget(tokenstyle::symbol("checkmark.shield.fill", tokenstyle::green(), 14, content));
        factorRow->addWidget(tokenstyle::text("2FA active", tokenstyle::subheadline(), QColor(), content));
        factorRow->addStretch();
        auto* disable = new QPushButton("Disable", content);
        disable->setObjectName("disableTwoFactor");
        disable->setFlat(true);
        // The colour is worked out from the palette passed in, not fixed when the page is built.
        setPaletteStyleSheet(*disable, [](const QPalette& palette) {
            return "QPushButton { " + textColorStyle(errorColor(palette)) + " border: none; }";
        });
        // Captures the whole token by value, so the queued call acts on the token that was drawn
        // even if the selection moves in between.
        connect(disable, &QPushButton::clicked, this, [this, token] {
            // Runs after the click: the pane is redrawn by the reload.
            QMetaObject::invokeMethod(this, [this, token] { model_.disableTokenTwoFactor(token); },
                                      Qt::QueuedConnection);
        });
        factorRow->addWidget(disable);
    } else {
        factorRow->setSpacing(6);
        factorRow->addWidget(tokenstyle::symbol("shield", tokenstyle::secondary(this), 14, content));
        factorRow->addWidget(tokenstyle::text("Not enabled", tokenstyle::subheadline(),
                                              tokenstyle::secondary(this), content));
        factorRow->addStretch();
        factorRow->addWidget(tokenstyle::text("Enroll from the web dashboard", tokenstyle::caption(),
                                              tokenstyle::secondary(this), content));
    }
    twoFactor->addLayout(factorRow);

    column->addWidget(tokenstyle::divider(content));

    // Actions. Each runs after its click has finished: most of them redraw this pane.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(10);
    // Captures by reference, which is fine because the helper is called only within this function.
    // The click handler outlives it and so takes the action by value. Using the pane as the
    // receiver means that a queued action is dropped if the pane is destroyed first.
    const auto button = [&](const QString& title, const QString& name, std::function<void()> action) {
        auto* push = new QPushButton(title, content);
        push->setObjectName(name);
        // In a dialog, push buttons are auto-default and Enter could press one of them, which
        // would be wrong for actions such as revoking.
        push->setAutoDefault(false);
        connect(push, &QPushButton::clicked, this, [this, action] {
            QMetaObject::invokeMethod(this, action, Qt::QueuedConnection);
        });
        actions->addWidget(push);
        return push;
    };
    button("Edit", "editToken", [this] { model_.beginEditing(); });
    button("Rotate Secret…", "rotateToken", [this] {
        // An unset callback makes the click do nothing; calling an empty std::function would
        // throw. The revoke button has the same test. Neither callback receives the token, so its
        // provider has to know the selection.
        if (actions_.rotate) actions_.rotate();
    });
    actions->addStretch();
    // Fixes the state that was drawn, so the call matches the button's caption: an active token
    // shows "Disable" and sends false, an inactive one shows "Enable" and sends true. The object
    // name changes along with it.
    const bool active = token.isActive;
    button(active ? "Disable" : "Enable", active ? "disableToken" : "enableToken",
           [this, tokenId, active] { model_.setTokenActive(tokenId, !active); });
    auto* revoke = button("Revoke…", "revokeToken", [this] {
        if (actions_.revoke) actions_.revoke();
    });
    // The palette's red, brought towards the text colour until it reads on every part of the
    // button's face.
    setPaletteStyleSheet(*revoke, [](const QPalette& palette) {
        // The face is not one flat colour, so the red is adjusted in two passes: first against the
        // lightest tone, then that result against the darkest.
        const auto [lightest, darkest] = buttonFaceRange(palette);
        const QColor red = readableTone(
            readableTone(palette.color(QPalette::BrightText), lightest, palette, kTextContrast),
            darkest, palette, kTextContrast);
        return QStringLiteral("QPushButton { color: %1; }").arg(tokenstyle::rgba(red, 1.0));
    });
    column->addLayout(actions);
    // Takes up spare height, so the sections stay at the top in a tall pane.
    column->addStretch();
    return content;
}

}  // namespace brennix
