#pragma once

#include <functional>
#include <string>

#include "ui/sheets/view/CreationSheet.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace brennix {

class IconButtonView;
struct UiContext;

// "Create Virtual Machine": the name of a new machine (proposed free, redrawn with "Regenerate a
// unique name") and the "New MAC Address" switch (on). "Create" is enabled by any name that is
// not empty, blanks included; a name the library lists is refused ("Virtual Machine with this
// name already exists.") and keeps the sheet open. Otherwise the subclass's creation runs behind
// "Please wait...".
class NewMachineSheet : public CreationSheet {
    Q_OBJECT
public:
    QLineEdit* nameField() const { return name_; }
    QCheckBox* macSwitch() const { return mac_; }
    QPushButton* createButton() const { return create_; }
    IconButtonView* regenerateButton() const { return regenerate_; }

    // The "Create" button's action.
    void create();

protected:
    NewMachineSheet(UiContext& context, const QString& symbol, const std::string& proposedName,
                    QWidget* parent, std::function<std::string()> drawName);

    // The sheet's value; emitted on every edit.
    virtual nlohmann::json currentValue() const = 0;
    // Starts the creation of `name`, the busy sheet shown.
    virtual void startCreation(const std::string& name, bool generateMacAddress) = 0;

    UiContext& context_;

private:
    std::function<std::string()> drawName_;
    QLineEdit* name_;
    IconButtonView* regenerate_;
    QCheckBox* mac_;
    QPushButton* create_;
};

}  // namespace brennix
