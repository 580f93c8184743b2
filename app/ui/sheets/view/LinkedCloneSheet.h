#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "library/MachineTarget.h"
#include "model/Checkpoint.h"
#include "ui/sheets/view/NewMachineSheet.h"

class QLabel;

namespace brennix {

class LinkedCloneManager;

// "Create Linked Clone": a new machine of `vm` whose disks are overlay layers on the fork
// checkpoint (the store makes one when none is given, and "Fork From" is then not shown). The
// name shown is a free one drawn when the sheet is made, whatever the opener proposed; it is
// sent trimmed of white space and line breaks, and the store checks it. The clone is made on the
// stores' workers behind "Please wait..."; its message is reported as an information and the
// sheet closes whatever the outcome. Its value is {vm, forkCheckpointId?, name,
// generateMacAddress}.
class LinkedCloneSheet : public NewMachineSheet {
    Q_OBJECT
public:
    LinkedCloneSheet(UiContext& context, MachineTarget vm, std::optional<Checkpoint> fork,
                     QWidget* parent, std::function<std::string()> drawName = {});

    nlohmann::json value() const { return currentValue(); }
    // "Fork From"; none without a fork checkpoint.
    QLabel* forkLabel() const { return fork_label_; }

protected:
    nlohmann::json currentValue() const override;
    void startCreation(const std::string& name, bool generateMacAddress) override;

private:
    std::string vm_;
    std::optional<Checkpoint> fork_;
    QLabel* fork_label_ = nullptr;
    // Made when the sheet opens, on the machine that bore the name then.
    std::shared_ptr<LinkedCloneManager> store_;
};

}  // namespace brennix
