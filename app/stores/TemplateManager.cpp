/*
 * Keeps the list of templates, in memory and in one list file, and reaches each template's bundle
 * and configuration. Plain lookups answer from the list in memory, while a change reads the file
 * again, edits that list, puts it in memory and then saves it. Edits to a listed template also
 * take a lease from MachineLocks first, and a refused lease ends them before anything is changed.
 * The configuration methods find a bundle through the list and work on the config file inside it,
 * and the image methods build on them. Without a bundles folder there are no paths, and nothing is
 * loaded or saved.
 */
#include "stores/TemplateManager.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "core/Alerts.h"
#include "core/BundleLayout.h"
#include "core/FileUtilities.h"
#include "core/LogManager.h"
#include "core/MachineLocks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/ConfigIdentifier.h"
#include "model/ConfigText.h"
#include "stores/BundlePreview.h"
#include "stores/GroupNames.h"
#include "stores/ListFile.h"

namespace brennix {

namespace {

const std::string kLibrarySource(TemplateManager::kLogSourceName);

// The predicate keeps a reference to name, so it must not outlive the caller's string. Names match
// by canonical equivalence: "é" as one code point finds "é" stored as "e" plus an accent.
auto namedAs(const std::string& name) {
    return [&name](const Template& item) { return canonicallyEquivalent(item.name, name); };
}

}  // namespace

TemplateManager::TemplateManager(BrennixManager& configManager, StoreClock clock)
    : configManager_(configManager),
      clock_(std::move(clock)),
      bundlesFolder_(configManager.appURL()) {
    // templateDirectory_ is set exactly when bundlesFolder_ is, which lets later methods
    // dereference it once templateConfigURL has given a path.
    if (!bundlesFolder_) return;
    templateDirectory_ = templatesFolder(*bundlesFolder_);
    // The folder and its list are made by the first change: a store that only reads writes
    // nothing.
    loadTemplates();
}

std::optional<std::filesystem::path> TemplateManager::templateConfigURL() const {
    if (!bundlesFolder_) return std::nullopt;
    return templateListPath(*bundlesFolder_);
}

common::StoredRead<std::vector<Template>> TemplateManager::templates() const {
    return stored_.records();
}

// Goes through stored_, unlike listedNow. A list file that is not there counts as an empty list,
// so the first template can be added; one that is there but does not read stays a failure.
common::StoredRead<std::vector<Template>> TemplateManager::readListFile() {
    const auto file = templateConfigURL();
    if (!file) return templates();
    return stored_
        .read(*file,
              [this](const std::string& text) {
                  return templatesFromJSONText(text, currentTime(clock_));
              })
        .missingAs({});
}

// Reads the file directly and leaves stored_ alone, so a const check can see what other stores
// have saved without changing this store's list or announcing a change.
common::StoredRead<std::vector<Template>> TemplateManager::listedNow() const {
    const auto file = templateConfigURL();
    if (!file) return templates();
    return common::readStoredFile(*file, common::kRecordFileReadLimit)
        .decoded([this](const std::string& text) {
            return templatesFromJSONText(text, currentTime(clock_));
        })
        .missingAs({});
}

// Compares identifiers, not names: a template deleted and made again as "Base" has a new
// identifier, so a record of the old "Base" counts as gone. A list that does not read is a refusal
// too, with the read's own message. Ask while holding the template's lease, or the answer may be
// out of date when it is used.
std::optional<std::string> TemplateManager::goneRefusal(const Template& record) const {
    const auto list = listedNow();
    if (!list) return list.message();
    const bool listed = std::any_of(list->begin(), list->end(), [&record](const Template& item) {
        return item.id == record.id;
    });
    if (!listed) return "Template '" + record.name + "' no longer exists";
    return std::nullopt;
}

// An empty result means the failure has already been reported and the caller must stop: saving
// after it would write a list that was never read over the one in the file.
std::optional<std::vector<Template>> TemplateManager::listToChange() {
    // Another store (a window's, a request's) may have changed the file since this one read it.
    auto list = readListFile();
    if (list) return std::move(list).value();
    reportMessage("Failed to save Templates " + list.message(), true, kLibrarySource);
    return std::nullopt;
}

// Changes memory only and announces it; the file follows with saveTemplates, which writes whatever
// stored_ holds at that moment. So assign first, then save.
void TemplateManager::assignTemplates(std::vector<Template> templates) {
    stored_.assign(std::move(templates));
    changed();
}

void TemplateManager::loadTemplates() {
    const auto file = templateConfigURL();
    if (!file) return;
    auto read = stored_.read(*file, [this](const std::string& text) {
        return templatesFromJSONText(text, currentTime(clock_));
    });
    // A missing list is none yet, and stays missing until a change writes it.
    if (!read && !read.missing()) {
        reportMessage("Failed to load Templates " + read.message(), true, kLibrarySource);
    }
    // Announced after a failed read as well, so that listeners look again and find the failure.
    changed();
}

Outcome TemplateManager::saveTemplates() {
    const auto file = templateConfigURL();
    if (!file) return Outcome::failure(BrennixManager::noBundlesFolderMessage());
    // The first save may come before the templates folder exists, since the constructor does not
    // make it.
    createDirectoryIfNeeded(*templateDirectory_, kLibrarySource);
    const auto failure = stored_.write(*file, templatesToJSONText);
    if (failure) {
        const std::string message = "Failed to save Templates " + *failure;
        reportMessage(message, true, kLibrarySource);
        return Outcome::failure(message);
    }
    return Outcome::ok();
}

Outcome TemplateManager::addTemplate(const Template& record) {
    auto changedList = listToChange();
    // listToChange gives back no reason, so the text is taken from the state that its failed read
    // left in stored_.
    if (!changedList) return Outcome::failure("Failed to save Templates " + templates().message());
    auto& list = *changedList;
    list.push_back(record);
    assignTemplates(std::move(list));
    return saveTemplates();
}

// Two levels of answer: a failed read means the list itself is unreadable, while a good read
// holding nothing means no template has that name. Callers must test both before using the
// template.
common::StoredRead<std::optional<Template>> TemplateManager::namedTemplate(
    const std::string& name) const {
    return templates().decoded([&name](const std::vector<Template>& list) {
        const auto found = std::find_if(list.begin(), list.end(), namedAs(name));
        return found == list.end() ? std::nullopt : std::optional<Template>(*found);
    });
}

// The folder is named after the identifier, so renaming a template moves nothing on disk. The path
// is computed without looking whether the folder exists.
std::optional<std::filesystem::path> TemplateManager::templateBundle(const Template& record) const {
    if (!templateDirectory_) return std::nullopt;
    return *templateDirectory_ / bundleFolderName(record.id.toString());
}

common::StoredRead<std::optional<std::filesystem::path>> TemplateManager::bundleURLForTemplate(
    const std::string& name) const {
    return namedTemplate(name).decoded([this](const std::optional<Template>& found) {
        return found ? templateBundle(*found) : std::nullopt;
    });
}

common::StoredRead<std::optional<std::string>> TemplateManager::groupOfTemplate(
    const std::string& name) const {
    return namedTemplate(name).decoded([](const std::optional<Template>& found) {
        return found ? found->group : std::nullopt;
    });
}

// Finds the stored entry by identifier, since record may carry a new name, and copies over just
// the fields below; the others, such as source, keep their stored values.
Outcome TemplateManager::updateTemplate(const Template& record) {
    auto changedList = listToChange();
    if (!changedList) return Outcome::failure("Failed to save Templates " + templates().message());
    auto& list = *changedList;
    const auto stored = std::find_if(
        list.begin(), list.end(), [&record](const Template& item) { return item.id == record.id; });
    if (stored == list.end()) return Outcome::failure("No Template found for " + record.name + ".");
    // The lease is asked for under the stored name, the one other operations know. Its kind
    // depends on the edit: "Base" saved as "Base 2" is a rename, "Base" with new notes is an
    // update.
    const MachineOperation busy(MachineLocks::acquireTemplate(
        record.id, stored->name,
        stored->name == record.name ? MachineLocks::kUpdatingTemplate : MachineLocks::kRenaming));
    if (!busy) {
        reportMessage(busy.refusal(), true, record.source);
        return Outcome::failure(busy.refusal());
    }
    stored->name = record.name;
    stored->notes = record.notes;
    stored->favorite = record.favorite;
    stored->tagColor = record.tagColor;
    stored->group = record.group;
    // stored points into list, so it must not be used after this move.
    assignTemplates(std::move(list));
    LogManager::shared().log(record.source, LogType::info,
                             "Template " + record.name + " updated successfully");
    auto saved = saveTemplates();
    // The edit went into memory before the save. Reading the file again brings memory back in line
    // with it when the save failed.
    loadTemplates();
    return saved;
}

// An empty group takes the template out of its group. A name that is not listed changes nothing
// and reports nothing.
void TemplateManager::setGroup(const std::string& name, const std::optional<std::string>& group) {
    auto changedList = listToChange();
    if (!changedList) return;
    auto& list = *changedList;
    const auto found = std::find_if(list.begin(), list.end(), namedAs(name));
    if (found == list.end()) return;
    const MachineOperation busy(
        MachineLocks::acquireTemplate(found->id, found->name, MachineLocks::kUpdatingTemplate));
    if (!busy) {
        reportMessage(busy.refusal(), true, kLibrarySource);
        return;
    }
    found->group = group;
    assignTemplates(std::move(list));
    saveTemplates();
    loadTemplates();
}

common::StoredRead<std::vector<std::string>> TemplateManager::groupNames() const {
    return templates().decoded(groupNamesOf<Template>);
}

void TemplateManager::renameGroup(const std::string& oldName, const std::string& newName) {
    auto changedList = listToChange();
    if (!changedList) return;
    auto& list = *changedList;
    // Every template of the group is busy until the list is saved; while one of them is busy
    // already, the rename is refused naming it and no template moves.
    std::vector<MachineLease> leases;
    for (const Template& record : list) {
        // A template without a group holds an empty optional, which differs from every string, so
        // it is skipped even when oldName is "".
        if (record.group != oldName) continue;
        leases.push_back(
            MachineLocks::acquireTemplate(record.id, record.name, MachineLocks::kUpdatingTemplate));
        // Returning here destroys the vector and with it the leases already taken. With three
        // templates in the group and the second one busy, the first is released again and the
        // third is never asked for.
        if (!leases.back()) {
            reportMessage(leases.back().refusal(), true, kLibrarySource);
            return;
        }
    }
    // An empty answer ends the rename before anything is written, and list goes into memory just
    // when the answer is true.
    const auto moved = moveGroup(list, oldName, newName);
    if (!moved) return;
    if (*moved) assignTemplates(std::move(list));
    saveTemplates();
    loadTemplates();
}

common::StoredRead<std::vector<Template>> TemplateManager::favoriteTemplates() const {
    return templates().decoded(favoritesOf<Template>);
}

common::StoredRead<std::vector<Template>> TemplateManager::recentTemplates() const {
    // The list argument is unused: decoded is there to pass on an unreadable list as a failure
    // instead of an empty answer. The order is that of the remembered names, and names no longer
    // listed drop out: "A", "B", "C" with "B" deleted gives "A", "C".
    return templates().decoded([this](const std::vector<Template>&) {
        std::vector<Template> recent;
        for (const std::string& name : UserDefaultManager::shared().recentTemplates()) {
            if (auto found = namedTemplate(name); found && *found) recent.push_back(**found);
        }
        return recent;
    });
}

// reportMissing decides whether an unreadable list, an unknown name or an absent bundle is shown
// to the user. A configuration that fails to decode with an ordinary exception is reported either
// way. The returned value tells these apart: an unknown name is a good read holding nothing, the
// file problems are failures.
common::StoredRead<std::optional<VirtualMachineConfig>> TemplateManager::readTemplateConfig(
    const std::string& name, bool reportMissing) {
    using Read = common::StoredRead<std::optional<VirtualMachineConfig>>;
    const auto read = namedTemplate(name);
    if (!read) {
        if (reportMissing) reportMessage(read.message(), true, kLibrarySource);
        return Read(read.failure());
    }
    const std::optional<Template>& found = *read;
    if (!found) {
        if (reportMissing) reportMessage("No Template found for " + name, true, kLibrarySource);
        return Read(std::nullopt);
    }
    const auto bundle = templateBundle(*found);
    if (!bundle) return Read(std::nullopt);
    // There is no return here: the read below fails on the absent folder and gives the caller a
    // failure that names the file.
    if (!isDirectoryURL(*bundle) && reportMissing) {
        reportMessage("No Template bundle found for " + name, true, found->source);
    }
    // A listed template whose bundle or "config.json" does not read says so, naming the file.
    const std::filesystem::path file = configFilePath(*bundle);
    const auto text = common::readStoredFile(file, BrennixManager::kConfigFileSizeLimit);
    if (!text) return Read(text.failure());
    try {
        VirtualMachineConfig config = VirtualMachineConfig::fromJSONText(*text);
        if (!configDataHasGeneralId(*text)) {
            // The identifier just made stays the template's from now on.
            configManager_.writeConfig(*bundle, config);
        }
        // The file path goes along with the configuration, so a later decoding step can name it.
        return Read(std::optional<VirtualMachineConfig>(std::move(config)), file);
    } catch (const common::ReadFailureError& error) {
        // A failure that already carries its own details is passed on as it is, without a message
        // from here.
        return Read(error.failure());
    } catch (const std::exception& error) {
        reportMessage("Failed to load VM config for " + name + ": " + error.what(), true,
                      found->source);
        return Read(common::undecodable(file, error.what()));
    }
}

common::StoredRead<std::optional<VirtualMachineConfig>> TemplateManager::templateConfig(
    const std::string& name) {
    return readTemplateConfig(name, true);
}

common::StoredRead<std::optional<VirtualMachineConfig>> TemplateManager::templateConfigForList(
    const std::string& name) {
    return readTemplateConfig(name, false);
}

// When the list does not read or the name is unknown, the stamp carries readBy and nothing else,
// so this method itself never fails.
ConfigStamp TemplateManager::templateConfigStamp(const std::string& name, std::string readBy) {
    const auto bundle = bundleURLForTemplate(name);
    if (!bundle || !*bundle) {
        ConfigStamp none;
        none.readBy = std::move(readBy);
        return none;
    }
    return BrennixManager::storedConfigStamp(**bundle, std::move(readBy));
}

// The checks run from the list inwards: the name in the file's current list, the identity, the
// lease, the bundle folder, then the stamp. Nothing is written until all have passed, and each
// refusal leaves the stored configuration as it was.
Outcome TemplateManager::saveTemplateConfig(const std::string& name,
                                            const VirtualMachineConfig& config,
                                            const ConfigStamp& stamp,
                                            const std::optional<common::UUID>& openedOn) {
    // What stops the save is logged and answered, not shown: the caller shows it once.
    const auto refuse = [](const std::string& source, const std::string& message) {
        LogManager::shared().log(source, LogType::error, message);
        return Outcome::failure(message);
    };
    const auto read = readListFile().decoded([&name](const std::vector<Template>& list) {
        const auto found = std::find_if(list.begin(), list.end(), namedAs(name));
        return found == list.end() ? std::nullopt : std::optional<Template>(*found);
    });
    if (!read) return refuse(kLibrarySource, read.message());
    const std::optional<Template>& found = *read;
    if (!found) return refuse(kLibrarySource, "No Template found for " + name);
    // A name can pass to another template while an editor is open. If "Base" was opened with one
    // identifier and the list now has "Base" with another, the save would land in the wrong
    // bundle. Without openedOn the name alone decides.
    if (openedOn && *openedOn != found->id) {
        return refuse(kLibrarySource, "Template '" + name + "' is no longer the one opened");
    }
    const MachineOperation busy(
        MachineLocks::acquireTemplate(found->id, name, MachineLocks::kSavingConfiguration));
    if (!busy) return refuse(found->source, busy.refusal());
    const auto bundle = templateBundle(*found);
    if (!bundle || !isDirectoryURL(*bundle)) {
        return refuse(found->source, "No Template bundle found for " + name);
    }
    // Compared while the lease is held, so no other lease holder can change the configuration
    // between this check and the write below.
    if (auto changed = BrennixManager::configChangedRefusal(*bundle, name, stamp)) {
        return refuse(found->source, *changed);
    }
    return configManager_.applyConfigToBundleWithOutcome(*bundle, config);
}

// Gives a path only when both the user's setting and the template's own screenshot option allow
// it. The option is read through templateConfig, so a missing or unreadable configuration is
// reported and yields no image.
std::optional<std::filesystem::path> TemplateManager::loadBundleImage(const Template& record,
                                                                      const std::string& baseName) {
    if (!UserDefaultManager::shared().boolForKey(BrennixManager::kScreenshotBackgroundKey)) {
        return std::nullopt;
    }
    const auto config = templateConfig(record.name);
    if (!config || !*config || !(*config)->security.screenshot) return std::nullopt;
    const auto bundle = templateBundle(record);
    if (!bundle) return std::nullopt;
    return bundlePicturePath(*bundle, baseName);
}

std::optional<std::filesystem::path> TemplateManager::previewImage(const Template& record) {
    if (!UserDefaultManager::shared().boolForKey(BrennixManager::kScreenshotBackgroundKey)) {
        return std::nullopt;
    }
    // An existing thumbnail wins. Otherwise one is made from the screenshot and its result
    // returned; with neither picture there is no preview.
    if (auto thumbnail = loadBundleImage(record, "thumbnail")) return thumbnail;
    const auto screenshot = loadBundleImage(record, "screenshot");
    if (!screenshot) return std::nullopt;
    // templateBundle has a value here, because loadBundleImage returns a path only after finding
    // one for the same record.
    return writeBundleThumbnail(*templateBundle(record), *screenshot);
}

}  // namespace brennix
