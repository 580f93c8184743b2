/*
 * Carries out the templates window's commands on a single template. A command starts from a name
 * or from the model's selection and fetches its own copy of the record, so a change reaches the
 * store only through an explicit update or save. Edit, clone and create-machine keep their copy in
 * templateObject_ before calling the window's hook. Favourite and tag colour are written to the
 * record, while notes go into the template's configuration under a lock.
 */
#include "ui/templates/model/TemplateActions.h"

#include "core/MachineLocks.h"
#include "core/MachineNames.h"
#include "library/BrennixManager.h"
#include "stores/TemplateManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/Services.h"
#include "ui/components/model/UiContext.h"
#include "ui/sheets/model/FreeNames.h"
#include "ui/templates/model/TemplatesModel.h"

namespace brennix {

std::string templateIconName(OperatingSystem os, std::optional<OperatingSystemDistro> distro,
                             bool dark) {
    // Only the macOS picture depends on the appearance, and the distro is ignored for it.
    if (os == OperatingSystem::macOS) return dark ? "mac-white" : "mac";
    return BrennixManager::distroIconName(distro.value_or(OperatingSystemDistro::linux));
}

TemplateActions::TemplateActions(UiContext& context, TemplatesModel& model, Hooks hooks,
                                 QObject* parent)
    : QObject(parent), context_(context), model_(model), hooks_(std::move(hooks)) {}

void TemplateActions::openConfiguration(const std::string& name) {
    const auto record = model_.templateNamed(name);
    if (!record) return;
    context_.router.open("template-config-view", nlohmann::json(record->name));
}

void TemplateActions::editSelectedTemplate() {
    const auto selected = model_.selectedItem();
    if (!selected) return;
    const auto record = model_.templateNamed(*selected);
    if (!record) return;
    // The hook receives a reference to this member, not to the local record, so it stays valid
    // after this method returns; the next prepared template overwrites it.
    templateObject_ = *record;
    if (hooks_.templateSheet) hooks_.templateSheet(templateObject_, std::nullopt);
}

void TemplateActions::cloneSelectedTemplate() {
    const auto selected = model_.selectedItem();
    if (!selected) return;
    const auto record = model_.templateNamed(*selected);
    if (!record) return;
    // The draws are bounded: once the random names run out a number makes the last one free.
    const auto name = freeTemplateName(model_.store(), hooks_.drawName);
    if (!name) {
        context_.services.report(name.message(), true);
        return;
    }
    // The clone starts as a full copy and then gets its own name, identifier and date; whatever
    // else the record holds, such as tag colour and favourite, carries over.
    templateObject_ = *record;
    templateObject_.name = *name;
    // Bundles are located by identifier, so a clone that kept the old one would point at its
    // source's bundle.
    templateObject_.id = common::UUID::random();
    templateObject_.date = context_.services.now();
    // The unchanged source goes along as the second argument, which is what tells the sheet this
    // is a clone and not an edit.
    if (hooks_.templateSheet) hooks_.templateSheet(templateObject_, *record);
}

void TemplateActions::createMachineFromSelected() {
    const auto selected = model_.selectedItem();
    if (!selected) return;
    const auto record = model_.templateNamed(*selected);
    if (!record) return;
    templateObject_ = *record;
    if (hooks_.machineSheet) hooks_.machineSheet(templateObject_);
}

void TemplateActions::confirmAndDeleteTemplate(const std::string& name) {
    const auto record = model_.templateNamed(name);
    if (!record) return;
    // The record was fetched before the question, so the template deleted is the one the question
    // named.
    if (!context_.services.confirm("Are you sure you want to delete this template " +
                                       record->name + "?",
                                   "This action can't be undone")) {
        return;
    }
    // The store reports a failure itself; the selection goes either way.
    model_.store().deleteTemplate(*record);
    model_.setSelectedItem(std::nullopt);
}

void TemplateActions::showTemplateInFinder(const std::string& name) {
    const auto record = model_.templateNamed(name);
    if (!record) return;
    // The store may have no directory, and then there is nothing to show.
    const auto& directory = model_.store().templateDirectory();
    if (!directory) return;
    const auto bundle = *directory / (record->id.toString() + ".zelk");
    // With an error code the check does not throw; a path that cannot be examined counts as
    // absent, and nothing is revealed.
    std::error_code error;
    if (std::filesystem::exists(bundle, error)) context_.services.reveal(bundle);
}

bool TemplateActions::isFavoriteTemplate(const std::string& name) const {
    const auto record = model_.templateNamed(name);
    // An unknown name answers false, the same as a template that is not a favourite.
    return record && record->favorite;
}

void TemplateActions::setTemplateFavorite(const std::string& name, bool favorite) {
    auto record = model_.templateNamed(name);
    if (!record) return;
    record->favorite = favorite;
    model_.store().updateTemplate(*record);
}

void TemplateActions::setTemplateTagColor(const std::string& name,
                                          const std::optional<std::string>& color) {
    auto record = model_.templateNamed(name);
    if (!record) return;
    // None is stored as it is and leaves the template without a tag colour.
    record->tagColor = color;
    model_.store().updateTemplate(*record);
}

bool TemplateActions::saveTemplateNotes(const std::string& name, const std::string& text) {
    TemplateManager& store = model_.store();
    // Two outcomes are kept apart: a lookup that fails is reported to the user, while a lookup
    // that works but finds no such template only answers false.
    const auto named = store.namedTemplate(name);
    if (!named) {
        context_.services.report(named.message(), true);
        return false;
    }
    const std::optional<Template>& record = *named;
    if (!record) return false;
    // The template is busy from the read to the write, so that no change made between them is
    // written over; the write goes to the template the notes were written for, found by its
    // identifier.
    const MachineOperation busy(MachineLocks::acquireTemplate(record->id, record->name,
                                                              MachineLocks::kSavingConfiguration));
    if (!busy) {
        context_.services.report(busy.refusal(), true);
        return false;
    }
    // The stamp is taken before the configuration is read. Taken afterwards, it could describe a
    // newer file than the one in hand, and a change between the two steps would go unnoticed.
    const ConfigStamp stamp = store.templateConfigStamp(name);
    auto config = store.templateConfig(name);
    if (!config) {
        context_.services.report(config.message(), true);
        return false;
    }
    // The read worked but there is no configuration to hold the notes, so nothing is written or
    // reported.
    if (!*config) return false;
    (*config)->general.descr = text;
    // The write is atomic: a machine copied from this bundle meanwhile sees the old or the new
    // file, never half of it.
    const auto outcome = store.saveTemplateConfig(name, **config, stamp, record->id);
    if (!outcome.success) {
        context_.services.report(outcome.message, true);
        return false;
    }
    return true;
}

}  // namespace brennix
