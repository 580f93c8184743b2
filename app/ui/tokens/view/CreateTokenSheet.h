#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/ScopedToken.h"
#include "ui/components/view/Sheets.h"
#include "ui/tokens/model/CreateTokenModel.h"

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace brennix {

// "New Access Token": label, machines, access level, extended permissions and expiry. "Create
// Token" stores the token, hands it to `onCreated` and closes; a refused write keeps the sheet
// open. The owner learns of every close through `finished`.
class CreateTokenSheet : public Sheet {
    Q_OBJECT
public:
    CreateTokenSheet(CreateTokenModel::Dependencies dependencies,
                     std::vector<std::string> machineNames,
                     std::function<void(const ScopedToken&)> onCreated, QWidget* parent);

    CreateTokenModel& model() { return *model_; }
    QLineEdit* labelField() const { return label_; }
    QCheckBox* allVMsBox() const { return allVMs_; }
    QCheckBox* machineBox(const std::string& name) const;
    QPushButton* scopeButton(ScopedToken::Scope scope) const;
    QCheckBox* extendedBox(int index) const { return extended_[index]; }
    QCheckBox* neverExpiresBox() const { return neverExpires_; }
    QDateEdit* datePicker() const { return date_; }
    QPushButton* createButton() const { return create_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* resetNote() const { return resetNote_; }

    void createToken();

private:
    void updateFromModel();

    CreateTokenModel* model_;
    std::function<void(const ScopedToken&)> onCreated_;
    QLineEdit* label_ = nullptr;
    QLabel* labelError_ = nullptr;
    QCheckBox* allVMs_ = nullptr;
    QWidget* machineList_ = nullptr;
    std::map<std::string, QCheckBox*> machines_;
    QLabel* vmError_ = nullptr;
    QPushButton* operatorRow_ = nullptr;
    QPushButton* adminRow_ = nullptr;
    QWidget* extendedSection_ = nullptr;
    QCheckBox* extended_[3] = {};
    QLabel* resetNote_ = nullptr;
    QCheckBox* neverExpires_ = nullptr;
    QDateEdit* date_ = nullptr;
    QPushButton* create_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace brennix
