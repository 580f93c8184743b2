/*
 * Builds the access tokens window and keeps it in step with its model. Clicks and typing go to
 * AccessTokensModel, whose changed() signal leads to redraw(), which rebuilds the whole list from
 * the model and refreshes the detail pane; widgets hold no state of their own that has to be
 * merged back. Store events and showing the window reload the model, and so take the same path.
 * Creating, rotating and revoking run through sheets and message boxes that open without blocking,
 * so their follow-up work sits in callbacks.
 */
#include "ui/tokens/view/AccessTokensView.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/DockMenu.h"
#include "library/MainWindowActions.h"
#include "ui/components/QtPresenters.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/tokens/view/CreateTokenSheet.h"
#include "ui/tokens/view/TokenDetailPane.h"
#include "ui/tokens/view/TokenRevealSheet.h"
#include "ui/tokens/view/TokenRowView.h"
#include "ui/tokens/view/TokenStyle.h"
#include "ui/tokens/view/UnreadableTokenRowView.h"

namespace brennix {

namespace {

// Reads the library at the moment of the call. The model holds a function that calls this again
// each time, while the create sheet gets the list as it was on opening.
std::vector<std::string> libraryNames(BrennixManager& manager) {
    std::vector<std::string> names;
    for (const auto& item : manager.items()) names.push_back(item);
    return names;
}

}  // namespace

AccessTokensView::AccessTokensView(UiContext& context, SessionManager& sessions,
                                   DelayScheduler schedule, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      schedule_(std::move(schedule)),
      locale_(QLocale().name().toStdString()) {
    setObjectName("accessTokensView");
    setWindowTitle("Access Tokens");
    if (const WindowKind* kind = findWindowKind(kWindowId)) WindowFrame::applyFrame(*this, *kind);
    // The model is a child of the window and is destroyed with it. It refers to the store, the
    // services, the sessions and the library manager without owning them, so they must outlive the
    // window.
    model_ = new AccessTokensModel(
        AccessTokensModel::Dependencies{UserDefaultManager::shared(), context.services, &sessions,
                                        [&manager = context.manager] { return libraryNames(manager); },
                                        schedule_},
        this);

    // The list follows the store, whoever changes it (a request, zelk, this window).
    QPointer<AccessTokensView> self(this);
    // The callback holds the window through a QPointer, so an event that arrives after the
    // window's end does nothing.
    context.events.subscribe(this, [self](const AppEvent& event) {
        if (self && event.kind == AppEventKind::tokensChanged) self->model_->reload();
    });

    // Toolbar.
    auto* toolbar = addToolBar("Access Tokens");
    toolbar->setObjectName("accessTokensToolbar");
    toolbar->setMovable(false);
    // An empty widget that takes all spare width, which pushes the buttons after it to the right
    // end of the toolbar.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    auto* refresh = new IconButtonView([this] { model_->reload(); }, "arrow.clockwise", 2, 18);
    refresh->setObjectName("refreshTokens");
    refresh->setToolTip("Refresh");
    toolbar->addWidget(refresh);
    auto* create = new IconButtonView([this] { showCreateSheet(); }, "plus", 2, 20);
    create->setObjectName("createToken");
    create->setToolTip("Create a new scoped token");
    toolbar->addWidget(create);
    auto* help = new IconButtonView([this] { openHelp(); }, "questionmark.circle", 2, 20);
    help->setObjectName("tokensHelp");
    help->setToolTip("Help");
    toolbar->addWidget(help);

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);

    // Left column.
    auto* left = new QWidget(splitter);
    left->setMinimumWidth(260);
    left->setMaximumWidth(320);
    auto* leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 0, 0);
    leftColumn->setSpacing(0);

    auto* header = new QWidget(left);
    header->setObjectName("tokensHeader");
    header->setAutoFillBackground(true);
    header->setBackgroundRole(QPalette::Base);
    auto* headerColumn = new QVBoxLayout(header);
    headerColumn->setContentsMargins(0, 0, 0, 0);
    headerColumn->setSpacing(6);
    auto* chipRow = new QHBoxLayout;
    chipRow->setContentsMargins(8, 8, 8, 0);
    chipRow->setSpacing(6);
    // A chip only passes its filter to the model. Which chip looks current is decided in redraw(),
    // so a filter set from elsewhere shows correctly too.
    for (auto filter : AccessTokensModel::allFilters()) {
        auto* chip = new QToolButton(header);
        chip->setText(AccessTokensModel::filterText(filter));
        chip->setObjectName("chip" + AccessTokensModel::filterText(filter));
        chip->setAutoRaise(true);
        connect(chip, &QToolButton::clicked, this, [this, filter] { model_->setFilter(filter); });
        chips_[filter] = chip;
        chipRow->addWidget(chip);
    }
    chipRow->addStretch();
    headerColumn->addLayout(chipRow);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(8, 0, 8, 8);
    searchRow->setSpacing(4);
    auto* glass = tokenstyle::symbol("magnifyingglass", tokenstyle::secondary(this), 12, header);
    searchRow->addWidget(glass);
    search_ = new QLineEdit(header);
    search_->setObjectName("tokenSearch");
    search_->setFrame(false);
    search_->setPlaceholderText("Search tokens…");
    // Typing reaches the model on each change of the text, and the clear button works through the
    // same signal by emptying the field.
    connect(search_, &QLineEdit::textChanged, this,
            [this](const QString& text) { model_->setSearchText(text); });
    searchRow->addWidget(search_, 1);
    clearSearch_ = new IconButtonView([this] { search_->clear(); }, "xmark.circle.fill", 0, 12,
                                      tokenstyle::secondary(this), header);
    clearSearch_->setObjectName("clearSearch");
    searchRow->addWidget(clearSearch_);
    headerColumn->addLayout(searchRow);
    leftColumn->addWidget(header);
    leftColumn->addWidget(tokenstyle::divider(left));

    listStack_ = new QStackedWidget(left);
    list_ = new QListWidget(listStack_);
    list_->setObjectName("tokenList");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // A light selection keeps the rows' own colours readable.
    setPaletteStyleSheet(*list_, [](const QPalette& palette) {
        return QStringLiteral("QListWidget::item:selected { background: %1; }")
            .arg(tokenstyle::rgba(tokenstyle::accent(palette), 0.18));
    });
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
        // redraw() clears the list and selects rows itself; without this check those changes would
        // come back as choices made by the person.
        if (updatingList_) return;
        const auto selected = list_->selectedItems();
        // An emptied selection is ignored, so the model keeps its selected token.
        if (selected.isEmpty()) return;
        // The id is copied out of the item, because the redraw caused by the selection deletes the
        // item.
        const std::string id = selected.front()->data(Qt::UserRole).toString().toStdString();
        // After the click: the selection redraws the list.
        QMetaObject::invokeMethod(
            this, [this, id] { model_->selectToken(id); }, Qt::QueuedConnection);
    });
    // The order of the two pages matters: redraw() and showsEmptyState() take page 0 as the list
    // and page 1 as the empty state.
    listStack_->addWidget(list_);
    auto* empty = new QWidget(listStack_);
    empty->setObjectName("tokensEmpty");
    auto* emptyColumn = new QVBoxLayout(empty);
    emptyColumn->setSpacing(8);
    emptyColumn->addStretch();
    auto* emptyIcon = tokenstyle::symbol("key.slash", tokenstyle::secondary(this), 28, empty);
    emptyColumn->addWidget(emptyIcon, 0, Qt::AlignHCenter);
    emptyText_ = tokenstyle::text("No tokens", tokenstyle::subheadline(), tokenstyle::secondary(this), empty);
    emptyText_->setObjectName("tokensEmptyText");
    // Across the column, centred in it: a wrapped reason is laid out at the column's width and
    // given the height its lines need.
    emptyText_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    emptyColumn->addWidget(emptyText_);
    emptyColumn->addStretch();
    listStack_->addWidget(empty);
    leftColumn->addWidget(listStack_, 1);
    leftColumn->addWidget(tokenstyle::divider(left));

    auto* footerBar = new QWidget(left);
    footerBar->setAutoFillBackground(true);
    footerBar->setBackgroundRole(QPalette::Base);
    auto* footerRow = new QHBoxLayout(footerBar);
    footerRow->setContentsMargins(10, 5, 10, 5);
    footer_ = tokenstyle::text("0 tokens", tokenstyle::caption(), tokenstyle::secondary(this), footerBar);
    footer_->setObjectName("tokensFooter");
    footerRow->addWidget(footer_);
    footerRow->addStretch();
    leftColumn->addWidget(footerBar);

    // Right column.
    detail_ = new TokenDetailPane(*model_, context.services, locale_,
                                  TokenDetailPane::Actions{[this] { confirmRotate(); },
                                                           [this] { confirmRevoke(); }},
                                  splitter);
    detail_->setMinimumWidth(420);
    // Both widgets already have the splitter as their parent; adding them here in turn fixes the
    // order, with the list at index 0 and the details at index 1, which the stretch factors and
    // sizes below rely on.
    splitter->addWidget(left);
    splitter->addWidget(detail_);
    // Extra width goes to the details. The starting 280 lies within the left column's limits of
    // 260 and 320.
    splitter->setStretchFactor(0, 0);
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({280, 620});
    setCentralWidget(splitter);

    // Connected last, because redraw() uses the chips, the list, the footer and the detail pane,
    // which must all exist by then.
    connect(model_, &AccessTokensModel::changed, this, &AccessTokensView::redraw);
    // The chips and rows take their colours from the palette: a switch draws them again.
    followPalette(*this, "tokens", [this](const QPalette&) { redraw(); });
}

// Relies on the constructor having made a chip for each filter in allFilters().
QToolButton* AccessTokensView::chip(AccessTokensModel::TokenFilter filter) const {
    return chips_.at(filter);
}

// Also true when the stored list could not be read and there are no rows; the text on the page
// then gives the reason.
bool AccessTokensView::showsEmptyState() const { return listStack_->currentIndex() == 1; }

// Reads the ids back from the rows in display order, so unreadable records are included, after the
// readable tokens.
std::vector<std::string> AccessTokensView::listedIds() const {
    std::vector<std::string> ids;
    for (int row = 0; row < list_->count(); ++row) {
        ids.push_back(list_->item(row)->data(Qt::UserRole).toString().toStdString());
    }
    return ids;
}

// Draws everything anew from the model instead of working out what changed. It may run at any time
// after construction and must leave the model's selection as it is.
void AccessTokensView::redraw() {
    // Chips.
    const QColor accent = tokenstyle::accent(this);
    QColor chipFill = accent;
    // The same strength as the chip's background in the style sheet below. readableTone() is given
    // this fill to choose the text colour, so the two values have to change together.
    chipFill.setAlphaF(0.15f);
    for (auto& [filter, chip] : chips_) {
        const bool current = filter == model_->filter();
        chip->setFont(tokenstyle::caption(current ? QFont::DemiBold : QFont::Normal));
        chip->setStyleSheet(
            QStringLiteral("QToolButton { color: %1; background: %2; padding: 3px 8px; border: none; "
                           "border-radius: 4px; }")
                .arg(current ? tokenstyle::rgba(readableTone(accent, chipFill, QApplication::palette()), 1.0)
                             : tokenstyle::rgba(tokenstyle::secondary(this), 1.0),
                     current ? tokenstyle::rgba(accent, 0.15) : QStringLiteral("transparent")));
    }
    clearSearch_->setVisible(!model_->searchText().isEmpty());
    // Writes only a differing text. Setting the same text again would move the cursor to the end
    // while the person types in the middle.
    if (search_->text() != model_->searchText()) search_->setText(model_->searchText());

    // List.
    const auto tokens = model_->filteredTokens();
    // Covers clear() and setSelected(), both of which can emit itemSelectionChanged; it must be
    // set before the first and released after the last.
    updatingList_ = true;
    list_->clear();
    // One moment for all rows, so that two tokens with the same expiry cannot show different
    // states.
    const auto now = model_->now();
    for (const auto& token : tokens) {
        auto* item = new QListWidgetItem(list_);
        // The selection handler and listedIds() find the token through this id.
        item->setData(Qt::UserRole, QString::fromStdString(token.tokenId));
        auto* row = new TokenRowView(token, now, locale_);
        item->setSizeHint(row->sizeHint() + QSize(0, 4));
        list_->setItemWidget(item, row);
        // With nothing selected the comparison is false for each row. A selected token hidden by
        // the filter or search is simply not marked, and it is marked again once it returns to the
        // list.
        if (model_->selectedTokenId() == token.tokenId) item->setSelected(true);
    }
    // Records that do not read follow, whatever the filter and the search: the owner sees why
    // and can revoke them. They cannot be selected, having nothing to show or edit.
    for (const auto& record : model_->unreadableTokens()) {
        auto* item = new QListWidgetItem(list_);
        item->setData(Qt::UserRole, QString::fromStdString(record.tokenId));
        // Enabled but not selectable: the row's revoke button still works.
        item->setFlags(Qt::ItemIsEnabled);
        // The callback keeps its own copy of the id, since a reload replaces the records while the
        // row may still be there.
        auto* row = new UnreadableTokenRowView(
            record, [this, id = record.tokenId] { confirmRevokeUnreadable(id); });
        // As tall as its words need at the list's width, and no wider than the list.
        const int width = std::max(list_->viewport()->width(), row->minimumSizeHint().width());
        // heightForWidth() gives -1 for a widget whose height does not depend on its width, and
        // then the size hint is used: a hint of 44 makes a row of 48. The width hint of 0 keeps
        // the row from widening the list.
        const int height = row->heightForWidth(width);
        item->setSizeHint(QSize(0, (height > 0 ? height : row->sizeHint().height()) + 4));
        list_->setItemWidget(item, row);
    }
    updatingList_ = false;
    // Decided by the rows, not by the tokens: a single unreadable record is enough to show the
    // list.
    listStack_->setCurrentIndex(list_->count() == 0 ? 1 : 0);
    // A list that does not read is no empty list: the window says why it shows none.
    emptyText_->setText(
        model_->listFailure()
            ? QString::fromStdString("The tokens cannot be read. " + *model_->listFailure())
        : model_->searchText().isEmpty() ? QString("No tokens")
                                         : QString("No results"));
    emptyText_->setWordWrap(true);
    // Counts the tokens left by the filter and the search; unreadable records are not part of the
    // number.
    footer_->setText(model_->listFailure()
                         ? QString("Tokens not read")
                         : QString::fromStdString(tokentexts::tokenCount(tokens.size())));

    detail_->refresh();
}

// Opens at most one create sheet at a time. A created token travels through pendingRevealToken_:
// the sheet's callback stores it, and once the sheet has finished it is shown with its secret.
void AccessTokensView::showCreateSheet() {
    if (createSheet_) return;
    // The empty braces leave the random source unset, and CreateTokenModel then puts in its
    // default generator.
    auto* sheet = new CreateTokenSheet(
        CreateTokenModel::Dependencies{UserDefaultManager::shared(), context_.services, {}, schedule_},
        libraryNames(context_.manager),
        [this](const ScopedToken& token) { pendingRevealToken_ = token; }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    createSheet_ = sheet;
    // finished comes after both success and cancelling, so pendingRevealToken_ is what tells
    // whether there is a token to show.
    connect(sheet, &QDialog::finished, this, [this] {
        model_->reload();
        if (!pendingRevealToken_) return;
        // Copied for the delayed task, which then does not depend on the member still being set.
        // The task is dropped if the window is gone before the delay ends.
        const ScopedToken token = *pendingRevealToken_;
        schedule_(kRevealDelay, this, [this, token] { showReveal(token, true); });
    });
    sheet->open();
}

void AccessTokensView::showReveal(const ScopedToken& token, bool afterCreation) {
    auto* sheet = new TokenRevealSheet(
        token, context_.services,
        [this, afterCreation] {
            // The pointer is cleared before done(), so a second call during closing finds nothing
            // to close. deleteLater() waits for the event loop, which lets the sheet run this
            // callback from its own code.
            if (TokenRevealSheet* shown = revealSheet_) {
                revealSheet_ = nullptr;
                shown->done(QDialog::Accepted);
                shown->deleteLater();
            }
            // Drops the window's copy of the new token, secret included. After a rotation it is
            // left alone, as the member belongs to the creation path.
            if (afterCreation) pendingRevealToken_.reset();
            model_->reload();
        },
        this, schedule_);
    revealSheet_ = sheet;
    sheet->open();
}

// Shows a warning and returns at once; onConfirm runs later and only for the action button, so
// Cancel changes nothing. Because the caller has returned by then, the callback must own what it
// uses and not refer to the caller's locals.
void AccessTokensView::ask(const QString& title, const QString& message, const QString& action,
                           std::function<void()> onConfirm) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    box->setInformativeText(message);
    box->setObjectName("tokenConfirmation");
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto* confirm = box->addButton(action, QMessageBox::DestructiveRole);
    box->addButton(QMessageBox::Cancel);
    fitAlertToText(*box);
    connect(box, &QMessageBox::buttonClicked, this, [confirm, onConfirm](QAbstractButton* button) {
        if (button == confirm) onConfirm();
    });
    confirmation_ = box;
    box->open();
}

void AccessTokensView::confirmRotate() {
    ask("Rotate Token Secret?",
        "A new secret will be generated. The current secret will stop working immediately.",
        "Rotate Secret", [this] {
            // Without an answer from the store there is no new secret, and no sheet opens.
            if (auto rotated = model_->rotateSelectedTokenSecret()) showReveal(*rotated, false);
        });
}

void AccessTokensView::confirmRevoke() {
    ask("Revoke Token?",
        "This permanently deletes the token. Any client using it will lose access immediately. "
        "This cannot be undone.",
        "Revoke Token", [this] { model_->revokeSelectedToken(); });
}

// The id is captured by value: the reference comes from the row's own callback, and a redraw can
// delete that row while the question is still open.
void AccessTokensView::confirmRevokeUnreadable(const std::string& tokenId) {
    ask("Revoke Token?",
        "This permanently deletes the stored token \"" + QString::fromStdString(tokenId) +
            "\", which cannot be read. This cannot be undone.",
        "Revoke Token", [this, tokenId] { model_->revokeUnreadableToken(tokenId); });
}

void AccessTokensView::openHelp() {
    // Without a main window the button does nothing.
    if (MainWindowActions* main = DockMenu::shared().mainView()) main->openHelp("accesstokens");
}

void AccessTokensView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    TopMenuManager::shared().setActiveView(this);
    TopMenuManager::shared().scheduleMenuUpdate();
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Only a show made by the program reloads the list.
    if (!event->spontaneous()) model_->reload();
}

void AccessTokensView::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // The event is sent on gaining and on losing activation; only the gain hands the top menu to
    // this window.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        TopMenuManager::shared().setActiveView(this);
        TopMenuManager::shared().scheduleMenuUpdate();
    }
}

}  // namespace brennix
