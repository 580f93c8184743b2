/*
 * Turns a snapshot of one machine into a new machine, using the name field, switch and Create
 * button of the base sheet. The base checks the name and shows the busy sheet, then calls
 * startCreation, which hands the copy to the library together with the base's completion.
 */
#include "ui/sheets/view/MachineFromSnapshotSheet.h"

#include <QCheckBox>
#include <QLineEdit>

#include "library/BrennixManager.h"
#include "ui/components/model/UiContext.h"

namespace brennix {

MachineFromSnapshotSheet::MachineFromSnapshotSheet(UiContext& context, MachineTarget vm,
                                                   Snapshot snapshot, std::string proposedName,
                                                   QWidget* parent,
                                                   std::function<std::string()> drawName)
    : NewMachineSheet(context, machineKind("desktopcomputer.and.arrow.down"), proposedName, parent,
                      std::move(drawName)),
      vm_(std::move(vm)),
      snapshot_(std::move(snapshot)) {
    setObjectName("machineFromSnapshotSheet");
}

nlohmann::json MachineFromSnapshotSheet::currentValue() const {
    return {{"vm", vm_.name()},
            {"snapshot", snapshot_},
            {"name", nameField()->text().toStdString()},
            {"generateMacAddress", macSwitch()->isChecked()}};
}

void MachineFromSnapshotSheet::startCreation(const std::string& name, bool generateMacAddress) {
    // The snapshot is the machine's the sheet was opened on, not another's that took its name.
    if (const auto refusal = context_.manager.targetRefusal(vm_)) {
        // The busy sheet is already up, so a refusal takes the same way out as a finished copy:
        // the completion hides it, reports the text as an error and closes the sheet without
        // `saved`.
        libraryCompletion()(Outcome::failure(*refusal));
        return;
    }
    context_.manager.createFromSnapshotAsync(vm_.name(), snapshot_, name, generateMacAddress,
                                             libraryCompletion());
}

}  // namespace brennix
