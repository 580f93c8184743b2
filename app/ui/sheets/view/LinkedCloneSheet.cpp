/*
 * Configures the general new-machine sheet for linked clones and runs the creation in the
 * background. The constructor passes the texts, a name rule and a free starting name to the base,
 * then adds a row for the fork checkpoint if there is one. startCreation() sends the name, the MAC
 * address choice and the optional fork id to a worker, and the result returns through MainQueue to
 * be reported.
 */
#include "ui/sheets/view/LinkedCloneSheet.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <boost/asio/post.hpp>
#include <memory>

#include "common/UTF8.h"
#include "core/MainQueue.h"
#include "stores/LinkedCloneManager.h"
#include "stores/StoreWorkers.h"
#include "ui/components/model/DateText.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/sheets/model/FreeNames.h"

namespace brennix {

namespace {

NewMachineSheet::Kind linkedCloneKind() {
    NewMachineSheet::Kind kind;
    kind.title = "Create Linked Clone";
    kind.symbol = "link";
    kind.helpTopic = "linkedclone";
    // Turns the typed text into the name to use: " web 01 " gives "web 01", and blanks alone give
    // none.
    kind.usableName = [](const QString& text) -> std::optional<std::string> {
        std::string trimmed = common::trimmedWhiteSpace(text.toStdString());
        if (trimmed.empty()) return std::nullopt;
        return trimmed;
    };
    // The store refuses a taken name itself.
    kind.refuseListedName = false;
    return kind;
}

}  // namespace

// Members are initialised in the order they are declared, vm_ before store_, so vm.name() is read
// before vm is moved into the manager. Keep that order in the header.
LinkedCloneSheet::LinkedCloneSheet(UiContext& context, MachineTarget vm,
                                   std::optional<Checkpoint> fork, QWidget* parent,
                                   std::function<std::string()> drawName)
    : NewMachineSheet(context, linkedCloneKind(), freeMachineName(context.manager, drawName),
                      parent, drawName),
      vm_(vm.name()),
      fork_(std::move(fork)),
      store_(std::make_shared<LinkedCloneManager>(std::move(vm), context.manager)) {
    setObjectName("linkedCloneSheet");
    if (fork_) {
        const std::string date = DateText::shown(fork_->date, DateText::Time::shortTime);
        fork_label_ = new QLabel(QString::fromStdString(fork_->name + " \u2014 " + date), this);
        fork_label_->setObjectName("forkFrom");
        fork_label_->setForegroundRole(QPalette::PlaceholderText);
        addRow("Fork From", fork_label_);
    }
}

nlohmann::json LinkedCloneSheet::currentValue() const {
    nlohmann::json value = {{"vm", vm_},
                            {"name", nameField()->text().toStdString()},
                            {"generateMacAddress", macSwitch()->isChecked()}};
    // Without a fork the key is absent rather than null, so a reader has to test for it.
    if (fork_) value["forkCheckpointId"] = fork_->id.toString();
    return value;
}

void LinkedCloneSheet::startCreation(const std::string& name, bool generateMacAddress) {
    // The sheet can be destroyed while the worker runs, so the closures carry copies and a
    // QPointer instead of using members; the services pointer must stay valid until the report.
    QPointer<LinkedCloneSheet> self(this);
    auto store = store_;
    std::optional<common::UUID> forkId;
    if (fork_) forkId = fork_->id;
    Services* services = &context_.services;
    boost::asio::post(storeWorkers(), [=] {
        const CommandResult result = store->createLinkedClone(name, generateMacAddress, forkId);
        MainQueue::shared().post([=] {
            // The QPointer is tested here, in the MainQueue closure, and not on the worker.
            if (self) self->hideBusy();
            // Reported whether or not the sheet is still open; the store tells the windows.
            services->report(result.message, isError(result));
            if (self) self->accept();
        });
    });
}

}  // namespace brennix
