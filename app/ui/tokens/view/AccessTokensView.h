#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <map>
#include <optional>
#include <string>

#include "core/ScopedToken.h"
#include "ui/tokens/model/AccessTokensModel.h"
#include "ui/tokens/view/CreateTokenSheet.h"
#include "ui/tokens/view/TokenRevealSheet.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QToolButton;

namespace brennix {

class SessionManager;
class TokenDetailPane;
struct UiContext;

// "Access Tokens": the scoped tokens of the remote interface, with a filter, a search, the
// selected token's details and edit form, and the creation and reveal sheets. It reads and
// changes the tokens in the settings store that every request's authentication reads, so a
// change applies to the server at once.
class AccessTokensView : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kWindowId = "access-tokens-view";
    static constexpr std::chrono::milliseconds kRevealDelay{100};

    // `sessions` ends the dashboard sessions of a token whose second factor is switched off.
    AccessTokensView(UiContext& context, SessionManager& sessions,
                     DelayScheduler schedule = timerScheduler(), QWidget* parent = nullptr);

    AccessTokensModel& model() { return *model_; }
    TokenDetailPane* detailPane() const { return detail_; }
    QListWidget* list() const { return list_; }
    QLineEdit* searchField() const { return search_; }
    QToolButton* chip(AccessTokensModel::TokenFilter filter) const;
    QLabel* footer() const { return footer_; }
    QLabel* emptyText() const { return emptyText_; }
    bool showsEmptyState() const;
    // The tokens the list shows, in order.
    std::vector<std::string> listedIds() const;
    // The sheets showing now, if any.
    CreateTokenSheet* createSheet() const { return createSheet_; }
    TokenRevealSheet* revealSheet() const { return revealSheet_; }
    QMessageBox* confirmation() const { return confirmation_; }

    // The toolbar's actions.
    void showCreateSheet();
    void openHelp();
    // The detail pane's rotate and revoke, each asking first.
    void confirmRotate();
    void confirmRevoke();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void redraw();
    // Asks, then deletes the record with that id that does not read.
    void confirmRevokeUnreadable(const std::string& tokenId);
    void showReveal(const ScopedToken& token, bool afterCreation);
    void ask(const QString& title, const QString& message, const QString& action,
             std::function<void()> onConfirm);

    UiContext& context_;
    DelayScheduler schedule_;
    std::string locale_;
    AccessTokensModel* model_;
    std::map<AccessTokensModel::TokenFilter, QToolButton*> chips_;
    QLineEdit* search_ = nullptr;
    QToolButton* clearSearch_ = nullptr;
    QStackedWidget* listStack_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* emptyText_ = nullptr;
    QLabel* footer_ = nullptr;
    TokenDetailPane* detail_ = nullptr;
    QPointer<CreateTokenSheet> createSheet_;
    QPointer<TokenRevealSheet> revealSheet_;
    QPointer<QMessageBox> confirmation_;
    std::optional<ScopedToken> pendingRevealToken_;
    bool updatingList_ = false;
};

}  // namespace brennix
