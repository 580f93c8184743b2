#include "ui/sheets/view/SheetRegistry.h"

#include "stores/CheckpointManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/UiContext.h"
#include "ui/sheets/model/FreeNames.h"
#include "ui/sheets/view/CheckpointSheet.h"
#include "ui/sheets/view/LinkedCloneSheet.h"
#include "ui/sheets/view/MachineFromSnapshotSheet.h"
#include "ui/sheets/view/MachineFromTemplateSheet.h"
#include "ui/sheets/view/SnapshotSheet.h"
#include "ui/sheets/view/TemplateSheet.h"

namespace brennix {

namespace {

// The text of `key`, none when it is missing or not text.
std::optional<std::string> sheetText(const nlohmann::json& value, const char* key) {
    if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return std::nullopt;
    return value[key].get<std::string>();
}

// The record of type T under `key`, none when it is missing or does not decode.
template <typename T>
std::optional<T> sheetRecord(const nlohmann::json& value, const char* key) {
    if (!value.is_object() || !value.contains(key) || value[key].is_null()) return std::nullopt;
    try {
        return value[key].get<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void registerCreationSheets(WindowRouter& router, UiContext& context) {
    // Each sheet of a machine works on the machine its opener holds; none opens without one.
    using Machine = std::optional<MachineTarget>;
    // {snapshot, edit}: the snapshot record to take or edit for the machine.
    router.setSheetFactory("snapshot-sheet",
                           [&context](const Machine& machine, const nlohmann::json& value,
                                      QWidget* parent) -> CreationSheet* {
                               const auto record = sheetRecord<Snapshot>(value, "snapshot");
                               if (!machine || !record) return nullptr;
                               const bool edit = value.value("edit", false);
                               return new SnapshotSheet(context,
                                                        context.stores.snapshotManager(*machine),
                                                        *record, edit, parent);
                           });
    // {checkpoint, edit}: the checkpoint record to create or edit for the machine.
    router.setSheetFactory("checkpoint-sheet",
                           [&context](const Machine& machine, const nlohmann::json& value,
                                      QWidget* parent) -> CreationSheet* {
                               const auto record = sheetRecord<Checkpoint>(value, "checkpoint");
                               if (!machine || !record) return nullptr;
                               return new CheckpointSheet(
                                   context, context.stores.checkpointManager(*machine), *record,
                                   value.value("edit", false), parent);
                           });
    // {forkCheckpointId?}: a linked clone of the machine, forked from that checkpoint.
    router.setSheetFactory(
        "linkedclone-sheet",
        [&context](const Machine& machine, const nlohmann::json& value,
                   QWidget* parent) -> CreationSheet* {
            if (!machine) return nullptr;
            std::optional<Checkpoint> fork;
            if (const auto text = sheetText(value, "forkCheckpointId")) {
                const auto id = common::UUID::parse(*text);
                if (!id) return nullptr;
                const auto list = context.stores.checkpointManager(*machine)->checkpoints();
                if (!list) return nullptr;
                for (const auto& checkpoint : *list) {
                    if (checkpoint.id == *id) fork = checkpoint;
                }
                if (!fork) return nullptr;
            }
            return new LinkedCloneSheet(context, *machine, std::move(fork), parent);
        });
    // {snapshot, name?}: a new machine from the machine's snapshot, under the name proposed (a
    // free one when none is).
    router.setSheetFactory("vm-from-snapshot-sheet",
                           [&context](const Machine& machine, const nlohmann::json& value,
                                      QWidget* parent) -> CreationSheet* {
                               const auto record = sheetRecord<Snapshot>(value, "snapshot");
                               if (!machine || !record) return nullptr;
                               const auto proposed = sheetText(value, "name");
                               return new MachineFromSnapshotSheet(
                                   context, *machine, *record,
                                   proposed ? *proposed : freeMachineName(context.manager), parent);
                           });
    // {template, snapshot?, sourceTemplate?, edit}: a template of the machine (or of its snapshot
    // `snapshot`), a clone of `sourceTemplate`, or an edit of a stored template. A template of a
    // machine is opened with the machine.
    router.setSheetFactory(
        "template-sheet",
        [&context](const Machine& machine, const nlohmann::json& value,
                   QWidget* parent) -> CreationSheet* {
            auto record = sheetRecord<Template>(value, "template");
            if (!record) return nullptr;
            std::optional<Snapshot> snapshot;
            if (value.contains("snapshot") && !value["snapshot"].is_null()) {
                snapshot = sheetRecord<Snapshot>(value, "snapshot");
                if (!machine || !snapshot) return nullptr;
            }
            auto sourceTemplate = sheetRecord<Template>(value, "sourceTemplate");
            if (value.contains("sourceTemplate") && !value["sourceTemplate"].is_null() &&
                !sourceTemplate) {
                return nullptr;
            }
            // A template of a snapshot, or a new one that is not a clone, is made of the machine.
            const bool ofMachine =
                snapshot.has_value() || (!value.value("edit", false) && !sourceTemplate);
            if (ofMachine && !machine) return nullptr;
            // The template is made from the machine it was opened with.
            if (ofMachine) record->source = machine->name();
            return new TemplateSheet(context, context.stores.templateManager(), std::move(*record),
                                     ofMachine ? machine : Machine(), std::move(snapshot),
                                     std::move(sourceTemplate), value.value("edit", false), parent);
        });
    // {template}: a new machine from the template, under a proposed free name.
    router.setSheetFactory(
        "vm-from-template-sheet",
        [&context](const Machine&, const nlohmann::json& value, QWidget* parent) -> CreationSheet* {
            auto record = sheetRecord<Template>(value, "template");
            if (!record) return nullptr;
            return new MachineFromTemplateSheet(context, context.stores.templateManager(),
                                                std::move(*record),
                                                freeMachineName(context.manager), parent);
        });
}

}  // namespace brennix
