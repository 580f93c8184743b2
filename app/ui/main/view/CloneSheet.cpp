/*
 * Specialises the new-machine sheet for cloning: the base gets the texts and a suggested free
 * name, and this class adds the source machine. The form's values are reported as JSON, and
 * confirming hands the copy to the library asynchronously.
 */
#include "ui/main/view/CloneSheet.h"

#include <QCheckBox>
#include <QLineEdit>

#include "library/BrennixManager.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/sheets/model/FreeNames.h"

namespace brennix {

namespace {

NewMachineSheet::Kind cloneKind() {
    NewMachineSheet::Kind kind;
    kind.title = "Clone Virtual Machine";
    kind.symbol = "desktopcomputer";
    kind.helpTopic = "clonevirtualmachine";
    kind.confirmTitle = "Clone";
    return kind;
}

}  // namespace

// The source is resolved once, at construction, and the same target serves both the reported value
// and the clone.
CloneSheet::CloneSheet(UiContext& context, std::string source, QWidget* parent,
                       std::function<std::string()> drawName)
    : NewMachineSheet(context, cloneKind(), freeMachineName(context.manager, drawName), parent,
                      drawName),
      source_(context.manager.openedTarget(source)) {
    setObjectName("cloneSheet");
}

nlohmann::json CloneSheet::currentValue() const {
    return {{"source", source_.name()},
            {"name", nameField()->text().toStdString()},
            {"generateMacAddress", macSwitch()->isChecked()}};
}

void CloneSheet::startCreation(const std::string& name, bool generateMacAddress) {
    // The callback holds the services pointer and its own copy of the name rather than the sheet,
    // so the services must still exist when the clone completes.
    Services* services = &context_.services;
    context_.manager.cloneVirtualMachineAsync(
        source_, name, generateMacAddress, libraryCompletion([services, name] {
            services->notify(name, "Virtual Machine cloned successfully");
        }));
}

}  // namespace brennix
