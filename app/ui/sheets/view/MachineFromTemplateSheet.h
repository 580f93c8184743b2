#pragma once

#include <functional>
#include <memory>
#include <string>

// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "model/Template.h"
#endif
#include "ui/sheets/view/NewMachineSheet.h"

namespace brennix {

class TemplateManager;

// A new machine copied from a template's bundle on the stores' workers. The copy's message is
// reported as an information; whatever the outcome the library is re-listed, scheduleChanged and
// refreshExtraDetails are posted and the sheet closes. After a success the template's name goes
// to the front of the recent templates and `saved` is emitted. Its value is
// {template, name, generateMacAddress}.
class MachineFromTemplateSheet : public NewMachineSheet {
    Q_OBJECT
public:
    MachineFromTemplateSheet(UiContext& context, std::shared_ptr<TemplateManager> store,
                             Template record, std::string proposedName, QWidget* parent,
                             std::function<std::string()> drawName = {});

    nlohmann::json value() const { return currentValue(); }

protected:
    nlohmann::json currentValue() const override;
    void startCreation(const std::string& name, bool generateMacAddress) override;

private:
    std::shared_ptr<TemplateManager> store_;
    Template record_;
};

}  // namespace brennix
