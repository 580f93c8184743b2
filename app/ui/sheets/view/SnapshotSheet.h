#pragma once

#include <QPointer>
#include <memory>

#include "model/Snapshot.h"
#include "ui/sheets/view/CreationSheet.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace brennix {

class SnapshotManager;
struct UiContext;

// Takes a snapshot of a machine under a typed name and notes ("Create Snapshot"), or renames a
// stored one and edits its notes ("Edit Snapshot"). The name is never trimmed. Taking copies
// the bundle on the stores' workers behind "Please wait..."; every outcome is reported as an
// information, a failure keeps the sheet open. The taken record is added to the list as it is
// on disk then, so a snapshot listed meanwhile by another store stays listed. Editing refuses a
// name another snapshot has exactly and reports nothing on success. Its value is
// {vm, snapshot, edit}.
class SnapshotSheet : public CreationSheet {
    Q_OBJECT
public:
    SnapshotSheet(UiContext& context, std::shared_ptr<SnapshotManager> store, Snapshot record,
                  bool edit, QWidget* parent);

    nlohmann::json value() const;
    const Snapshot& record() const { return record_; }
    bool isEditing() const { return edit_; }
    QLineEdit* nameField() const { return name_; }
    QPlainTextEdit* notesField() const { return notes_; }
    QPushButton* confirmButton() const { return confirm_; }

    // The confirm button's action.
    void save();

private:
    void finishCreate(bool success);

    UiContext& context_;
    std::shared_ptr<SnapshotManager> store_;
    Snapshot record_;
    bool edit_;
    QLineEdit* name_;
    QPlainTextEdit* notes_;
    QPushButton* confirm_;
};

}  // namespace brennix
