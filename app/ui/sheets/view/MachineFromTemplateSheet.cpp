/*
 * Copies a template into a new machine on a store worker and finishes on the main queue.
 * startCreation takes the template's lease first, so a refusal comes before any work is posted;
 * the worker then makes the copy and posts its result back, where the library is reloaded and the
 * sheet closes. The sheet can be gone by then, so that last step reaches it through a QPointer.
 */
#include "ui/sheets/view/MachineFromTemplateSheet.h"

#include <QCheckBox>
#include <QLineEdit>
#include <boost/asio/post.hpp>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "core/MachineLocks.h"
#include "core/MainQueue.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/StoreWorkers.h"
#include "stores/TemplateManager.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"

namespace brennix {

MachineFromTemplateSheet::MachineFromTemplateSheet(UiContext& context,
                                                   std::shared_ptr<TemplateManager> store,
                                                   Template record, std::string proposedName,
                                                   QWidget* parent,
                                                   std::function<std::string()> drawName)
    : NewMachineSheet(context, machineKind("desktopcomputer"), proposedName, parent,
                      std::move(drawName)),
      store_(std::move(store)),
      record_(std::move(record)) {
    setObjectName("machineFromTemplateSheet");
}

nlohmann::json MachineFromTemplateSheet::currentValue() const {
    return {{"template", record_},
            {"name", nameField()->text().toStdString()},
            {"generateMacAddress", macSwitch()->isChecked()}};
}

void MachineFromTemplateSheet::startCreation(const std::string& name, bool generateMacAddress) {
    // Members are copied to locals because a [=] lambda that named a member would capture `this`
    // and could outlive it. `finished` is read here too, so `saved` carries what the fields held
    // at the press.
    QPointer<MachineFromTemplateSheet> self(this);
    auto store = store_;
    const Template record = record_;
    BrennixManager* library = &context_.manager;
    Services* services = &context_.services;
    EventBus* bus = &context_.events.bus();
    const nlohmann::json finished = currentValue();
    // The template is busy from the press until the machine is listed; a busy one refuses at
    // once, and so does one that is no longer the template the sheet was opened on.
    const MachineLease lease =
        MachineLocks::acquireTemplate(record.id, record.name, MachineLocks::kCreatingMachine);
    if (!lease) {
        // The base showed the busy sheet before this call and no completion will run, so it is
        // hidden here. The sheet stays open for another try.
        hideBusy();
        services->report(lease.refusal(), true);
        return;
    }
    boost::asio::post(storeWorkers(), [=] {
        CommandResult result;
        {
            const MachineLocks::Scope scope(lease);
            result = store->createVMFromTemplate(name, record, generateMacAddress);
        }
        MainQueue::shared().post([=] {
            if (self) self->hideBusy();
            // Reported, and the library re-listed, whether or not the sheet is still open.
            services->report(result.message, isError(result));
            library->loadItems();
            library->refreshRunningState();
            bus->post(AppEvent::scheduleChanged());
            bus->post(AppEvent::refreshExtraDetails());
            // Done before the check on `self`, so the template counts as recent even when the
            // sheet was closed during the copy.
            if (result.success) UserDefaultManager::shared().addRecentTemplate(record.name);
            if (!self) return;
            if (result.success) emit self->saved(finished);
            self->accept();
        });
    });
}

}  // namespace brennix
