#pragma once

#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "library/MachineTarget.h"
#include "model/Snapshot.h"
// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "model/Template.h"
#endif
#include "ui/sheets/model/TemplateSheetMode.h"
#include "ui/sheets/view/CreationSheet.h"

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace brennix {

class IconButtonView;
class TemplateManager;
struct UiContext;

// Makes a template of a machine or of one of its snapshots, clones a template, or edits a
// stored template's name and notes (see templateSheetMode). A new template's name must be free;
// an edit refuses only a name another template has exactly. What a copy is made of (the template
// cloned, or the machine) is busy from the press until the new template is listed, and a busy
// one refuses at once. Copies run on the stores' workers
// behind "Please wait..."; their message is reported as an information and a failure keeps the
// sheet open. The new record is added to the list as it is on disk then, so a template listed
// meanwhile by another store stays listed. After a template of a machine or a snapshot,
// refreshTemplates is posted and the templates window comes up. `saved` is emitted after an
// edit, a clone or a template of a machine. Its value is
// {template, snapshot?, sourceTemplate?, edit}.
class TemplateSheet : public CreationSheet {
    Q_OBJECT
public:
    // `machine`: the machine a template (of it, or of its snapshot `snapshot`) is made of, as
    // the opener holds it; none for a clone or an edit of a template.
    TemplateSheet(UiContext& context, std::shared_ptr<TemplateManager> store, Template record,
                  std::optional<MachineTarget> machine, std::optional<Snapshot> snapshot,
                  std::optional<Template> sourceTemplate, bool edit, QWidget* parent,
                  std::function<std::string()> drawName = {});

    nlohmann::json value() const;
    const Template& record() const { return record_; }
    const TemplateSheetMode& mode() const { return mode_; }
    QLineEdit* sourceField() const { return source_; }
    QLineEdit* nameField() const { return name_; }
    QPlainTextEdit* notesField() const { return notes_; }
    QPushButton* confirmButton() const { return confirm_; }
    IconButtonView* regenerateButton() const { return regenerate_; }

    // The confirm button's action.
    void save();
    // "Regenerate a unique name".
    void regenerateName();

private:
    void saveEdit();
    void startCopy();

    UiContext& context_;
    std::shared_ptr<TemplateManager> store_;
    Template record_;
    std::optional<Snapshot> snapshot_;
    std::optional<Template> sourceTemplate_;
    bool edit_;
    std::function<std::string()> drawName_;
    TemplateSheetMode mode_;
    QLineEdit* source_;
    QLineEdit* name_;
    IconButtonView* regenerate_;
    QPlainTextEdit* notes_;
    QPushButton* confirm_;
    // The machine the sheet was opened on (of a template or a snapshot of it).
    std::optional<MachineTarget> machine_;
};

}  // namespace brennix
