#pragma once

#include <QPointer>
#include <functional>
#include <string>

#include "model/Snapshot.h"
#include "ui/sheets/view/CreationSheet.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace brennix {

class IconButtonView;
struct UiContext;

// "Create Virtual Machine": a new machine copied from a snapshot of `vm` under a free name,
// with new MAC addresses unless the switch is cleared. A taken name is refused and keeps the
// sheet open; otherwise the copy runs behind "Please wait...", its message is reported as an
// information and the sheet closes whatever the outcome (after a success the library is
// re-listed and refreshExtraDetails posted). Its value is {vm, snapshot, name, generateMacAddress}.
class MachineFromSnapshotSheet : public CreationSheet {
    Q_OBJECT
public:
    MachineFromSnapshotSheet(UiContext& context, std::string vm, Snapshot snapshot,
                             std::string proposedName, QWidget* parent,
                             std::function<std::string()> drawName = {});

    nlohmann::json value() const;
    QLineEdit* nameField() const { return name_; }
    QCheckBox* macSwitch() const { return mac_; }
    QPushButton* createButton() const { return create_; }
    IconButtonView* regenerateButton() const { return regenerate_; }

    void create();

private:
    UiContext& context_;
    std::string vm_;
    Snapshot snapshot_;
    std::function<std::string()> drawName_;
    QLineEdit* name_;
    IconButtonView* regenerate_;
    QCheckBox* mac_;
    QPushButton* create_;
};

}  // namespace brennix
