#pragma once

#include <boost/signals2/signal.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Outcome.h"
#include "library/ConfigStamp.h"
#include "library/MachineTarget.h"
#include "model/Snapshot.h"
#include "model/Template.h"
#include "model/VirtualMachineConfig.h"
#include "stores/CommandResult.h"
#include "stores/ListFile.h"
#include "stores/StoreClock.h"

namespace brennix {

class BrennixManager;

// The template library: frozen copies of machine bundles in the bundles folder's "templates"
// folder, each named by its record's id, listed in "template.json" there.
//
// Stores share nothing; each reads the list when made and rewrites the whole file
// (atomically) after each change. A list file that exists but cannot be read is never
// overwritten: after a failed load every save is refused ("Failed to save Templates " + the
// load error) until a load succeeds, and the template copies refuse to start. Template names
// are compared by canonical equivalence; the named template is the first of that name.
//
// Threads: the list changes on the main thread only (where `changed` fires); reads from any
// thread answer a copy taken under the store's mutex. The three copying operations run on the
// caller's worker thread and never change the list: after a successful copy the caller lists
// the record with listNewTemplate on the main thread, whose answer is the creation's, and
// posts refreshTemplates.
//
// Without a bundles folder the store holds an empty list, creates and writes nothing, and the
// copying operations fail with BrennixManager::noBundlesFolderMessage().
//
// A template has a machine's discipline: every operation that changes it or copies it (making
// a machine of it, cloning it, saving its configuration, updating, renaming or deleting it)
// marks it busy by its identifier (MachineLocks::acquireTemplate) for all of its work, and a
// busy template refuses at once with "Template '<name>' is busy: <operation>". A caller that
// holds the mark longer (a request from its answer to the end of its background part) works
// under it (MachineLocks::Scope), and the store's own marks share it. The changes of the list
// read the list file again first: another store (a window's, a request's) may have changed it.
class TemplateManager {
public:
    // The log source of the library's own messages.
    static constexpr std::string_view kLogSourceName = "Brennix";

    // Loads the list. Nothing is written: a missing list is none yet, and the templates folder
    // and its list are made by the first change.
    explicit TemplateManager(BrennixManager& configManager, StoreClock clock = {});
    TemplateManager(const TemplateManager&) = delete;
    TemplateManager& operator=(const TemplateManager&) = delete;

    // Fires on the main thread after every change of the list.
    boost::signals2::signal<void()> changed;

    BrennixManager& configManager() const { return configManager_; }
    // "templates" in the bundles folder and "template.json" in it; none without a folder.
    const std::optional<std::filesystem::path>& templateDirectory() const {
        return templateDirectory_;
    }
    std::optional<std::filesystem::path> templateConfigURL() const;

    // The records in file order, or why the list file did not read (a missing file is none
    // yet).
    common::StoredRead<std::vector<Template>> templates() const;

    // --- The list (main thread). Failures are reported under "Brennix".
    // Reads "template.json" ("Failed to load Templates " + error keeps the list); a missing
    // file is an empty list and stays missing.
    void loadTemplates();
    // "Failed to save Templates " + error on failure, answering it.
    Outcome saveTemplates();
    // Appends the record of a template just made, then saves (answering the save's outcome).
    // Tests neither name nor id.
    Outcome addTemplate(const Template& record);
    // The last step of making a template (main thread), after one of the copies below: appends
    // its record to the list as the file holds it now and saves, and only then tells of it
    // ("Template created successfully", logged under its source, " from snapshot <name>" after
    // it for a copy of a snapshot) and answers "Templating successful!". When the list does not
    // read or cannot be saved, nothing is told: the copy, which no list names, is removed (a
    // start would list it as made) and the answer is "Failed to save Templates " + why, with
    // why the copy could not be removed when it could not. The caller shows the answer.
    Outcome listNewTemplate(const Template& record,
                            const std::optional<std::string>& snapshotName = std::nullopt);

    // Lookups by name: the first record of that name (exact comparison), none for an unknown
    // name, or why the list does not read.
    common::StoredRead<std::optional<Template>> namedTemplate(const std::string& name) const;
    // The named template's bundle (not looked at on disk); none for an unknown name, or why
    // the list does not read.
    common::StoredRead<std::optional<std::filesystem::path>> bundleURLForTemplate(
        const std::string& name) const;
    // The named template's group (none: no group, or no such template).
    common::StoredRead<std::optional<std::string>> groupOfTemplate(const std::string& name) const;
    // Applies name, notes, favourite, tag colour and group to the record with the same id
    // (source, date and os stay), logs under the record's source, saves and reads back,
    // answering the save's outcome; an unknown id changes nothing and answers "No Template
    // found for <name>.". The template is busy meanwhile ("renaming" when the name changes,
    // else "updating template"); a busy one is reported and refused.
    Outcome updateTemplate(const Template& record);
    // None removes the template from its group; saves and reads back. Unknown names: nothing.
    void setGroup(const std::string& name, const std::optional<std::string>& group);
    common::StoredRead<std::vector<std::string>> groupNames() const;
    // Moves every template of `oldName` to `newName` trimmed of blanks and tabs, saves and
    // reads back; nothing happens for a blank name or the old name itself. Each template of the
    // group is busy meanwhile ("updating template"); while one is busy the rename is reported,
    // naming it, and refused.
    void renameGroup(const std::string& oldName, const std::string& newName);
    common::StoredRead<std::vector<Template>> favoriteTemplates() const;
    // The records of the names under "recentTemplates", in that order; unknown names skipped.
    common::StoredRead<std::vector<Template>> recentTemplates() const;

    // The configuration in the named template's bundle; an identifier the file lacked is
    // written back. Reports "No Template found for <name>" (under "Brennix"), "No Template
    // bundle found for <name>" and "Failed to load VM config for <name>: <error>" (under the
    // template's source). None only for an unknown name; a list, bundle or "config.json" that
    // does not read answers why, naming the file.
    common::StoredRead<std::optional<VirtualMachineConfig>> templateConfig(
        const std::string& name);
    // The same without the reports of an unknown template, a list that does not read or a
    // missing bundle.
    common::StoredRead<std::optional<VirtualMachineConfig>> templateConfigForList(
        const std::string& name);
    // Creates the disk images the configuration names in the template's bundle and writes it,
    // with the template busy ("saving configuration"; a busy one refuses at once). With
    // `openedOn`, the template that bears the name now must be that one: a template renamed, or
    // deleted and made again under the name, since an editor opened it is refused. A failure is
    // logged and answered, not shown: the caller shows it.
    // `read` is the stamp of the configuration the writer read (templateConfigStamp, taken
    // before it read the configuration): a configuration that changed since is refused
    // (BrennixManager::configChangedRefusal).
    Outcome saveTemplateConfig(const std::string& name, const VirtualMachineConfig& config,
                               const ConfigStamp& read,
                               const std::optional<common::UUID>& openedOn = std::nullopt);
    // The stamp of the template `name`'s "config.json" as it is now; one without a digest when
    // the template or its file is not there.
    ConfigStamp templateConfigStamp(const std::string& name, std::string readBy = "it was read");
    // As SnapshotManager's: "<baseName>.png" of the bundle when previews are shown and the
    // configuration allows screenshots; the thumbnail made once from "screenshot.png".
    std::optional<std::filesystem::path> loadBundleImage(const Template& record,
                                                         const std::string& baseName);
    std::optional<std::filesystem::path> previewImage(const Template& record);

    // --- Copies (worker thread) and deletion (main thread).
    // Copies the machine bundle of `record.source`, which `machine` names, to the new
    // template's bundle, without "linked-clones.json". "Template name already exists" for a
    // taken name; "Templating error: " + description when the copy fails (nothing is left);
    // success without words: the template is made once listNewTemplate has listed it, which
    // tells of it. The copy holds the machine busy ("making
    // template", MachineLocks) and is refused at once with the busy message when another
    // operation holds it, and, under that lease, when another machine bears the name by now
    // than the one `machine` was opened on (BrennixManager::targetRefusal).
    CommandResult createTemplateFromVM(const MachineTarget& machine, const Template& record);
    // The same copy of the bundle of the template `source` (a clone of a template), with the
    // source busy ("cloning") and found by its identifier: one no longer listed is refused.
    CommandResult cloneTemplate(const Template& record, const Template& source);
    // Copies the snapshot bundle of `snapshot` (a snapshot of `record.source`, which `machine`
    // names) whole, with the machine busy and its identity checked as above.
    CommandResult createTemplateFromSnapshot(const MachineTarget& machine, const Template& record,
                                             const Snapshot& snapshot);
    // Copies the template's bundle to a new machine `name`, which gets its name in
    // "config.json", new MAC addresses on request and fresh statistics; the identifier,
    // "MachineIdentifier" and "NVRAM" stay the template's. "Virtual Machine already exists"
    // when the name is listed or anything is at the new bundle's path; "Virtual Machine
    // Creation error: " + description for an invalid name, a failed copy, or a copied
    // "config.json" that cannot be read or saved again. The bundle is built under a hidden
    // temporary name and takes its own only when whole: a failure leaves nothing. The template
    // is busy ("creating machine") throughout and found by its identifier: one renamed meanwhile
    // is copied under its new name, and one no longer listed is refused ("Template '<name>' no
    // longer exists").
    CommandResult createVMFromTemplate(const std::string& name, const Template& record,
                                       bool generateMacAddress);
    // Removes the template's bundle and record, saves, notifies and logs. Reports and answers
    // "No Template found for <name>." when the bundle is gone and "Failed to delete template
    // <name>: <error>" when it cannot be removed; the record then stays. When the list cannot
    // be saved, the record stays listed and the save's failure is the answer. A busy template
    // ("deleting") is reported and refused.
    Outcome deleteTemplate(const Template& record);

private:
    std::optional<std::filesystem::path> templateBundle(const Template& record) const;
    common::StoredRead<std::optional<VirtualMachineConfig>> readTemplateConfig(
        const std::string& name, bool reportMissing);
    // The records to change, read again from the file, or none when the list did not read
    // (reported as a failed save).
    std::optional<std::vector<Template>> listToChange();
    // Reads the list file again (a missing one is an empty list) and makes it this store's.
    common::StoredRead<std::vector<Template>> readListFile();
    // The list as the file holds it now, leaving this store's as it is (any thread).
    common::StoredRead<std::vector<Template>> listedNow() const;
    // Why `record`'s template is not there to work on: the list does not read, or no listed
    // template has its identifier any more.
    std::optional<std::string> goneRefusal(const Template& record) const;
    // Replaces the list (main thread) and tells observers.
    void assignTemplates(std::vector<Template> templates);
    // Copies a bundle into the library for `record`, whole or not at all (buildFolderWhole);
    // with `withoutLedger` the copy's "linked-clones.json" goes. The log line of a failure
    // names it with `failureLabel` before the colon. A copy made from another copy (`fromCopy`
    // names it: "the snapshot '<name>'") is made only of a whole one (copyNotWholeReason).
    CommandResult copyIntoLibrary(const Template& record, const std::filesystem::path& from,
                                  const std::string& failureLabel, bool withoutLedger,
                                  const std::optional<std::string>& fromCopy = std::nullopt);

    BrennixManager& configManager_;
    StoreClock clock_;
    std::optional<std::filesystem::path> bundlesFolder_;
    std::optional<std::filesystem::path> templateDirectory_;

    StoredList<Template> stored_;
};

}  // namespace brennix
