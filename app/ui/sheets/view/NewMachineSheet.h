#pragma once

#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "common/Outcome.h"
#include "ui/sheets/view/CreationSheet.h"

class QCheckBox;
class QGridLayout;
class QLineEdit;
class QPushButton;

namespace brennix {

class IconButtonView;
struct UiContext;

// A sheet that makes a new machine: its name (proposed free, redrawn with "Regenerate a unique
// name") and the "New MAC Address" switch (on). By default "Create" is enabled by any name that
// is not empty, blanks included, and a name the library lists is refused ("Virtual Machine with
// this name already exists.") keeping the sheet open. Otherwise the subclass's creation runs
// behind "Please wait...".
class NewMachineSheet : public CreationSheet {
    Q_OBJECT
public:
    // The look of a kind of new-machine sheet.
    struct Kind {
        QString title = "Create Virtual Machine";
        QString symbol;
        std::string helpTopic = "createVirtualMachine";
        // The title of the button that starts the creation.
        QString confirmTitle = "Create";
        // The name "Create" sends, none while the typed text cannot be sent; by default the
        // text as it is, none when empty.
        std::function<std::optional<std::string>(const QString&)> usableName;
        // Whether a name the library lists is refused before the creation starts.
        bool refuseListedName = true;
    };
    // "Create Virtual Machine" with `symbol`, the default name rules.
    static Kind machineKind(const QString& symbol);

    QLineEdit* nameField() const { return name_; }
    QCheckBox* macSwitch() const { return mac_; }
    QPushButton* createButton() const { return create_; }
    IconButtonView* regenerateButton() const { return regenerate_; }

    // The "Create" button's action.
    void create();

protected:
    NewMachineSheet(UiContext& context, Kind kind, const std::string& proposedName,
                    QWidget* parent, std::function<std::string()> drawName);

    // Adds a row above the buttons.
    void addRow(const QString& label, QWidget* content);

    // The sheet's value; emitted on every edit.
    virtual nlohmann::json currentValue() const = 0;
    // Starts the creation of `name`, the busy sheet shown.
    virtual void startCreation(const std::string& name, bool generateMacAddress) = 0;

    // The completion of a library operation that made a machine, run on the main thread: the
    // busy sheet goes; on success `succeeded` runs, the list is reloaded and the extras are
    // refreshed; the message is reported as an information whether or not the sheet is still
    // open; then the sheet emits `saved` (on success) and closes.
    std::function<void(const Outcome&)> libraryCompletion(std::function<void()> succeeded = {});

    UiContext& context_;

private:
    std::optional<std::string> usableName() const;

    Kind kind_;
    std::function<std::string()> drawName_;
    QGridLayout* grid_;
    QLineEdit* name_;
    IconButtonView* regenerate_;
    QCheckBox* mac_;
    QPushButton* create_;
};

}  // namespace brennix
