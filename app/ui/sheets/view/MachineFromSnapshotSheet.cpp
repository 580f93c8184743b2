#include "ui/sheets/view/MachineFromSnapshotSheet.h"

#include <QCheckBox>
#include <QLineEdit>

#include "library/BrennixManager.h"
#include "ui/components/model/UiContext.h"

namespace brennix {

MachineFromSnapshotSheet::MachineFromSnapshotSheet(UiContext& context, std::string vm,
                                                   Snapshot snapshot, std::string proposedName,
                                                   QWidget* parent,
                                                   std::function<std::string()> drawName)
    : NewMachineSheet(context, machineKind("desktopcomputer.and.arrow.down"), proposedName,
                      parent, std::move(drawName)),
      vm_(std::move(vm)),
      snapshot_(std::move(snapshot)) {
    setObjectName("machineFromSnapshotSheet");
}

nlohmann::json MachineFromSnapshotSheet::currentValue() const {
    return {{"vm", vm_},
            {"snapshot", snapshot_},
            {"name", nameField()->text().toStdString()},
            {"generateMacAddress", macSwitch()->isChecked()}};
}

void MachineFromSnapshotSheet::startCreation(const std::string& name, bool generateMacAddress) {
    context_.manager.createFromSnapshotAsync(vm_, snapshot_, name, generateMacAddress,
                                             libraryCompletion());
}

}  // namespace brennix
