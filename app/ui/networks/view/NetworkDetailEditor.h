#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "common/Outcome.h"
#include "common/UUID.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLineEdit;
class QPushButton;

namespace brennix {

class IconButtonView;
class LibraryModel;
class NetworkEditorModel;
class Popover;
struct NetworkEnvironment;

// The form of one custom network: Enable with "Save" and the warning icon, Name, Type,
// Interface, Subnet, Mask, MTU, IPv6 and Prefix. Every control writes through the editor model
// at once; the whole form is disabled while a running machine uses the network. Main thread.
class NetworkDetailEditor : public QWidget {
    Q_OBJECT
public:
    NetworkDetailEditor(const NetworkEnvironment& environment, std::function<Outcome()> onSave,
                        LibraryModel* library, QWidget* parent = nullptr);
    ~NetworkDetailEditor() override;

    // Shows another network (or the same one again, as when the pane appears): a new baseline.
    void showNetwork(const common::UUID& id);
    // Shows the store's current values; called after any change of the store's list.
    void refresh();
    NetworkEditorModel& model() const { return *model_; }
    bool isLocked() const { return locked_; }

    // For tests and the keyboard: the controls by role.
    QLineEdit* nameField() const { return name_; }
    QLineEdit* subnetField() const { return subnet_; }
    QLineEdit* mtuField() const { return mtu_; }
    QLineEdit* prefixField() const { return prefix_; }
    QComboBox* typePicker() const { return type_; }
    QComboBox* interfacePicker() const { return interface_; }
    QComboBox* maskPicker() const { return mask_; }
    QCheckBox* enableSwitch() const { return enable_; }
    QCheckBox* ipv6Switch() const { return ipv6_; }
    QPushButton* saveButton() const { return save_; }
    IconButtonView* warningIcon() const { return warning_; }
    // Whether the row of this label is shown.
    bool isRowShown(const QString& label) const;

private:
    void build();
    void updateLock();
    void showWarning();
    void setRowShown(const QString& label, bool shown);

    std::unique_ptr<NetworkEditorModel> model_;
    QWidget* form_ = nullptr;
    QGridLayout* grid_ = nullptr;
    QCheckBox* enable_ = nullptr;
    QPushButton* save_ = nullptr;
    IconButtonView* warning_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* type_ = nullptr;
    QComboBox* interface_ = nullptr;
    QLineEdit* subnet_ = nullptr;
    QComboBox* mask_ = nullptr;
    QLineEdit* mtu_ = nullptr;
    QCheckBox* ipv6_ = nullptr;
    QLineEdit* prefix_ = nullptr;
    QPointer<Popover> popover_;
    bool locked_ = false;
    bool refreshing_ = false;
};

}  // namespace brennix
