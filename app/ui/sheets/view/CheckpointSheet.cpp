/*
 * Edits its own copy of a checkpoint record through two bound fields and hands the result to the
 * store. Typing updates record_, and value() is rebuilt from it for each valueChanged signal. From
 * save() an edit is checked and stored within the call, while a creation goes to a worker and
 * returns through MainQueue. On success both emit saved and then call accept(), the creation only
 * if the sheet still exists.
 */
#include "ui/sheets/view/CheckpointSheet.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <boost/asio/post.hpp>

#include "common/UTF8.h"
#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "core/MainQueue.h"
#include "stores/CheckpointManager.h"
#include "stores/StoreWorkers.h"
#include "ui/components/model/EventBridge.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"

namespace brennix {

CheckpointSheet::CheckpointSheet(UiContext& context, std::shared_ptr<CheckpointManager> store,
                                 Checkpoint record, bool edit, QWidget* parent)
    : CreationSheet(parent),
      context_(context),
      store_(std::move(store)),
      record_(std::move(record)),
      edit_(edit),
      name_(new QLineEdit(QString::fromStdString(record_.name), this)),
      notes_(new QPlainTextEdit(QString::fromStdString(record_.notes), this)),
      confirm_(new QPushButton(edit ? "Save" : "Checkpoint", this)) {
    setObjectName("checkpointSheet");
    layOutNameAndNotes(350, edit ? "Edit Checkpoint" : "Create Checkpoint", "checklist", *name_,
                       *notes_, *confirm_, "createCheckpoint");

    // Typed text is the opener's value at once.
    bindNameAndNotes(*name_, *notes_, *confirm_, record_.name, record_.notes,
                     [this] { return value(); });
    // A name of blanks only is no name.
    connect(name_, &QLineEdit::textChanged, this, [this] { updateConfirm(); });
    // This first call replaces the state set by bindNameAndNotes, which accepts blanks. On later
    // edits slots run in connection order, so record_.name is already current when updateConfirm
    // reads it.
    updateConfirm();
    connect(confirm_, &QPushButton::clicked, this, [this] { save(); });
}

void CheckpointSheet::updateConfirm() {
    confirm_->setEnabled(!common::trimmedWhiteSpace(record_.name).empty());
}

nlohmann::json CheckpointSheet::value() const {
    return {{"vm", store_->vmName()}, {"checkpoint", record_}, {"edit", edit_}};
}

void CheckpointSheet::save() {
    const std::string trimmed = common::trimmedWhiteSpace(record_.name);
    // save() is public, so it repeats the button's check, and it refuses to start a second
    // creation while one runs.
    if (trimmed.empty() || isBusy()) return;
    // setText fires textChanged, whose bound handler puts the trimmed text into record_.name;
    // updateCheckpoint and value() below rely on that.
    if (trimmed != record_.name) name_->setText(QString::fromStdString(trimmed));
    if (edit_) {
        const auto list = store_->checkpoints();
        if (!list) {
            // An unread list cannot rule out a duplicate name, so the edit stops here.
            context_.services.report(list.message(), true);
            return;
        }
        if (checkpointNameTaken(*list, trimmed, record_.id)) {
            context_.services.report("A checkpoint with this name already exists.", true);
            return;
        }
        // A refusal (the machine busy) or a failed save has been reported; the sheet stays.
        if (!store_->updateCheckpoint(record_).success) return;
        emit saved(value());
        accept();
        return;
    }
    showBusy();
    // The job works on locals instead of members: the QPointer turns null if the sheet is
    // destroyed, the shared pointer keeps the store alive, and services and bus are raw pointers
    // that must outlive the job.
    QPointer<CheckpointSheet> self(this);
    auto store = store_;
    const std::string notes = record_.notes;
    Services* services = &context_.services;
    EventBus* bus = &context_.events.bus();
    boost::asio::post(storeWorkers(), [=] {
        const CommandResult result = store->createCheckpoint(trimmed, notes);
        MainQueue::shared().post([=] {
            if (self) self->hideBusy();
            // Reported whether or not the sheet is still open.
            services->report(result.message, isError(result));
            if (!result.success) return;
            // Posted before the sheet is tested, so the refresh goes out even if the sheet is
            // gone.
            bus->post(AppEvent::refreshCheckpoints());
            if (!self) return;
            emit self->saved(self->value());
            self->accept();
        });
    });
}

}  // namespace brennix
