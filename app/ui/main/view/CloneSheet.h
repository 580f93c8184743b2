#pragma once

#include <functional>
#include <string>

#include "library/MachineTarget.h"
#include "ui/sheets/view/NewMachineSheet.h"

namespace brennix {

// "Clone Virtual Machine": a full copy of `source` under a free name drawn when the sheet is
// made (whatever the opener proposed), with new MAC addresses unless switched off. A name the
// library lists is refused and the sheet stays open; otherwise the copy runs in the background
// behind "Please wait...", a success is announced with a notification titled with the new name,
// the list reloaded and the extras refreshed, the library's message is reported as an
// information and the sheet closes whatever the outcome. Its value is {source, name,
// generateMacAddress}.
class CloneSheet : public NewMachineSheet {
    Q_OBJECT
public:
    CloneSheet(UiContext& context, std::string source, QWidget* parent,
               std::function<std::string()> drawName = {});

    nlohmann::json value() const { return currentValue(); }

protected:
    nlohmann::json currentValue() const override;
    void startCreation(const std::string& name, bool generateMacAddress) override;

private:
    // The machine the sheet was opened on; a clone of another machine bearing its name is refused.
    MachineTarget source_;
};

}  // namespace brennix
