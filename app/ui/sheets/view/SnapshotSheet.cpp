#include "ui/sheets/view/SnapshotSheet.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "stores/SnapshotManager.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"

namespace brennix {

SnapshotSheet::SnapshotSheet(UiContext& context, std::shared_ptr<SnapshotManager> store,
                             Snapshot record, bool edit, QWidget* parent)
    : CreationSheet(parent),
      context_(context),
      store_(std::move(store)),
      record_(std::move(record)),
      edit_(edit),
      name_(new QLineEdit(QString::fromStdString(record_.name), this)),
      notes_(new QPlainTextEdit(QString::fromStdString(record_.notes), this)),
      confirm_(new QPushButton(edit ? "Save" : "Snapshot", this)) {
    setObjectName("snapshotSheet");
    layOutNameAndNotes(350, edit ? "Edit Snapshot" : "Create Snapshot", "arrow.clockwise.circle",
                       *name_, *notes_, *confirm_, "takeSnapshot");

    // Typed text is the opener's value at once; Return in the name confirms nothing.
    bindNameAndNotes(*name_, *notes_, *confirm_, record_.name, record_.notes,
                     [this] { return value(); });
    connect(confirm_, &QPushButton::clicked, this, [this] { save(); });
}

nlohmann::json SnapshotSheet::value() const {
    return {{"vm", store_->name()}, {"snapshot", record_}, {"edit", edit_}};
}

void SnapshotSheet::save() {
    if (record_.name.empty() || isBusy()) return;
    if (edit_) {
        const auto list = store_->snapshots();
        if (!list) {
            context_.services.report(list.message(), true);
            return;
        }
        for (const auto& other : *list) {
            if (other.name == record_.name && other.id != record_.id) {
                context_.services.report("A Snapshot with this name already exists.", true);
                return;
            }
        }
        // A refusal (the machine busy) or a failed save has been reported; the sheet stays.
        if (!store_->updateSnapshot(record_).success) return;
        emit saved(value());
        accept();
        return;
    }
    QPointer<SnapshotSheet> self(this);
    Services* services = &context_.services;
    // The store registers the record under the machine's current name before the answer.
    const auto refusal =
        store_->takeSnapshotInBackground(record_, [self, services](const CommandResult& result) {
            if (self) self->hideBusy();
            // Reported whether or not the sheet is still open.
            services->report(result.message, isError(result));
            if (self) self->finishCreate(result.success);
        });
    if (refusal) {
        services->report(*refusal, true);
        return;
    }
    showBusy();
}

void SnapshotSheet::finishCreate(bool success) {
    if (!success) return;
    emit saved(value());
    accept();
}

}  // namespace brennix
