#pragma once

#include <QWidget>
#include <functional>
#include <string>

class QScrollArea;
class QStackedWidget;

namespace brennix {

class AccessTokensModel;
class Services;
class TokenEditForm;

// The right column of the access tokens window: a placeholder without a selection, the edit
// form while editing, else the selected token's details with its action buttons.
class TokenDetailPane : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> rotate;  // asks first
        std::function<void()> revoke;  // asks first
    };

    TokenDetailPane(AccessTokensModel& model, Services& services, std::string locale,
                    Actions actions, QWidget* parent = nullptr);

    // Draws the pane for the model's state now.
    void refresh();
    // 0 placeholder, 1 details, 2 edit form.
    int page() const;
    TokenEditForm* editForm() const { return editForm_; }
    QWidget* details() const { return details_; }

private:
    QWidget* buildDetails();

    AccessTokensModel& model_;
    Services& services_;
    std::string locale_;
    Actions actions_;
    QStackedWidget* stack_;
    QScrollArea* detailScroll_;
    QScrollArea* editScroll_;
    QWidget* details_ = nullptr;
    TokenEditForm* editForm_ = nullptr;
    bool wasEditing_ = false;
};

}  // namespace brennix
