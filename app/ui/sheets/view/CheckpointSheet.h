#pragma once

#include <memory>

#include "model/Checkpoint.h"
#include "ui/sheets/view/CreationSheet.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace brennix {

class CheckpointManager;
struct UiContext;

// Creates a checkpoint of a machine under a typed name and notes ("Create Checkpoint"), or
// renames a stored one and edits its notes ("Edit Checkpoint"). The name is trimmed of tabs and
// spaces (not line breaks) and written back before anything else; an edit refuses a name another
// checkpoint has, trimmed and without case, and reports nothing on success. Creating runs on the
// stores' workers behind "Please wait..."; its message is reported as an information, and only a
// success posts refreshCheckpoints and closes the sheet. Its value is {vm, checkpoint, edit}.
class CheckpointSheet : public CreationSheet {
    Q_OBJECT
public:
    CheckpointSheet(UiContext& context, std::shared_ptr<CheckpointManager> store,
                    Checkpoint record, bool edit, QWidget* parent);

    nlohmann::json value() const;
    const Checkpoint& record() const { return record_; }
    QLineEdit* nameField() const { return name_; }
    QPlainTextEdit* notesField() const { return notes_; }
    QPushButton* confirmButton() const { return confirm_; }

    // The confirm button's action.
    void save();

private:
    void updateConfirm();

    UiContext& context_;
    std::shared_ptr<CheckpointManager> store_;
    Checkpoint record_;
    bool edit_;
    QLineEdit* name_;
    QPlainTextEdit* notes_;
    QPushButton* confirm_;
};

}  // namespace brennix
