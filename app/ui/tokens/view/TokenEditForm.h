#pragma once

#include <QWidget>
#include <map>
#include <string>

class QCheckBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace brennix {

class AccessTokensModel;

// "Edit Token": the window's edit fields for the selected token, saved on the stored record.
class TokenEditForm : public QWidget {
    Q_OBJECT
public:
    // Shows the model's edit fields as they are now.
    TokenEditForm(AccessTokensModel& model, QWidget* parent = nullptr);

    // The checklist's height for a number of machines: 28 per machine plus 20, at most 200.
    static int checklistHeight(int machineCount);

    QLineEdit* labelField() const { return label_; }
    QCheckBox* allVMsBox() const { return allVMs_; }
    QCheckBox* machineBox(const std::string& name) const;
    QScrollArea* checklist() const { return checklist_; }
    QToolButton* scopeButton(bool admin) const { return admin ? admin_ : operator_; }
    QCheckBox* extendedBox(int index) const { return extended_[index]; }
    QWidget* extendedSection() const { return extendedSection_; }
    QLabel* resetNote() const { return resetNote_; }
    QCheckBox* neverExpiresBox() const { return neverExpires_; }
    QDateEdit* datePicker() const { return date_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void syncFromModel();

    AccessTokensModel& model_;
    QLineEdit* label_ = nullptr;
    QCheckBox* allVMs_ = nullptr;
    QScrollArea* checklist_ = nullptr;
    std::map<std::string, QCheckBox*> machines_;
    QToolButton* operator_ = nullptr;
    QToolButton* admin_ = nullptr;
    QLabel* scopeDescription_ = nullptr;
    QWidget* extendedSection_ = nullptr;
    QCheckBox* extended_[3] = {};
    QLabel* resetNote_ = nullptr;
    QCheckBox* neverExpires_ = nullptr;
    QDateEdit* date_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool syncing_ = false;
};

}  // namespace brennix
