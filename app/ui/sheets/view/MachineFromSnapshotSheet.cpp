#include "ui/sheets/view/MachineFromSnapshotSheet.h"

#include <QCheckBox>
#include <QLineEdit>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "library/BrennixManager.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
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
    QPointer<MachineFromSnapshotSheet> self(this);
    BrennixManager* library = &context_.manager;
    Services* services = &context_.services;
    EventBus* bus = &context_.events.bus();
    const nlohmann::json finished = currentValue();
    library->createFromSnapshotAsync(
        vm_, snapshot_, name, generateMacAddress,
        [self, library, services, bus, finished](const Outcome& outcome) {
            if (self) self->hideBusy();
            if (outcome.success) {
                library->loadItems();
                bus->post(AppEvent::refreshExtraDetails());
            }
            services->report(outcome.message, false);
            if (!self) return;
            if (outcome.success) emit self->saved(finished);
            self->accept();
        });
}

}  // namespace brennix
