#pragma once

#include <functional>
#include <string>

#include "library/MachineTarget.h"
#include "model/Snapshot.h"
#include "ui/sheets/view/NewMachineSheet.h"

namespace brennix {

// A new machine copied from a snapshot of `vm`. The copy's message is reported as an
// information and the sheet closes whatever the outcome (after a success the library is
// re-listed and refreshExtraDetails posted). Its value is {vm, snapshot, name, generateMacAddress}.
class MachineFromSnapshotSheet : public NewMachineSheet {
    Q_OBJECT
public:
    MachineFromSnapshotSheet(UiContext& context, MachineTarget vm, Snapshot snapshot,
                             std::string proposedName, QWidget* parent,
                             std::function<std::string()> drawName = {});

    nlohmann::json value() const { return currentValue(); }

protected:
    nlohmann::json currentValue() const override;
    void startCreation(const std::string& name, bool generateMacAddress) override;

private:
    MachineTarget vm_;
    Snapshot snapshot_;
};

}  // namespace brennix
