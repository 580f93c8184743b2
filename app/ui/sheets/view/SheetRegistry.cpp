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
    // {vm, snapshot, edit}: the snapshot record to take or edit for the machine.
    router.setSheetFactory(
        "snapshot-sheet", [&context](const nlohmann::json& value, QWidget* parent) -> CreationSheet* {
            const auto vm = sheetText(value, "vm");
            const auto record = sheetRecord<Snapshot>(value, "snapshot");
            if (!vm || !record) return nullptr;
            const bool edit = value.value("edit", false);
            return new SnapshotSheet(context, context.stores.snapshotManager(*vm), *record, edit,
                                     parent);
        });
    // {vm, checkpoint, edit}: the checkpoint record to create or edit for the machine.
    router.setSheetFactory(
        "checkpoint-sheet",
        [&context](const nlohmann::json& value, QWidget* parent) -> CreationSheet* {
            const auto vm = sheetText(value, "vm");
            const auto record = sheetRecord<Checkpoint>(value, "checkpoint");
            if (!vm || !record) return nullptr;
            return new CheckpointSheet(context, context.stores.checkpointManager(*vm), *record,
                                       value.value("edit", false), parent);
        });
    // {vm, forkCheckpointId?}: a linked clone of the machine, forked from that checkpoint.
    router.setSheetFactory(
        "linkedclone-sheet",
        [&context](const nlohmann::json& value, QWidget* parent) -> CreationSheet* {
            const auto vm = sheetText(value, "vm");
            if (!vm) return nullptr;
            std::optional<Checkpoint> fork;
            if (const auto text = sheetText(value, "forkCheckpointId")) {
                const auto id = common::UUID::parse(*text);
                if (!id) return nullptr;
                const auto list = context.stores.checkpointManager(*vm)->checkpoints();
                if (!list) return nullptr;
                for (const auto& checkpoint : *list) {
                    if (checkpoint.id == *id) fork = checkpoint;
                }
                if (!fork) return nullptr;
            }
            return new LinkedCloneSheet(context, *vm, std::move(fork), parent);
        });
    // {vm, snapshot}: a new machine from the snapshot, under a proposed free name.
    router.setSheetFactory("vm-from-snapshot-sheet",
                           [&context](const nlohmann::json& value, QWidget* parent) -> CreationSheet* {
                               const auto vm = sheetText(value, "vm");
                               const auto record = sheetRecord<Snapshot>(value, "snapshot");
                               if (!vm || !record) return nullptr;
                               return new MachineFromSnapshotSheet(
                                   context, *vm, *record, freeMachineName(context.manager), parent);
                           });
    // {template, snapshot?: {vm, snapshot}, sourceTemplate?, edit}: a template of a machine or a
    // snapshot, a clone, or an edit of a stored template.
    router.setSheetFactory(
        "template-sheet", [&context](const nlohmann::json& value, QWidget* parent) -> CreationSheet* {
            auto record = sheetRecord<Template>(value, "template");
            if (!record) return nullptr;
            std::optional<TemplateSheet::SnapshotSource> snapshot;
            if (value.contains("snapshot") && !value["snapshot"].is_null()) {
                const auto vm = sheetText(value["snapshot"], "vm");
                const auto taken = sheetRecord<Snapshot>(value["snapshot"], "snapshot");
                if (!vm || !taken) return nullptr;
                snapshot = TemplateSheet::SnapshotSource{*vm, *taken};
                // The template is made from the snapshot's machine.
                record->source = *vm;
            }
            auto sourceTemplate = sheetRecord<Template>(value, "sourceTemplate");
            if (value.contains("sourceTemplate") && !value["sourceTemplate"].is_null() &&
                !sourceTemplate) {
                return nullptr;
            }
            return new TemplateSheet(context, context.stores.templateManager(), std::move(*record),
                                     std::move(snapshot), std::move(sourceTemplate),
                                     value.value("edit", false), parent);
        });
    // {template}: a new machine from the template, under a proposed free name.
    router.setSheetFactory(
        "vm-from-template-sheet",
        [&context](const nlohmann::json& value, QWidget* parent) -> CreationSheet* {
            auto record = sheetRecord<Template>(value, "template");
            if (!record) return nullptr;
            return new MachineFromTemplateSheet(context, context.stores.templateManager(),
                                                std::move(*record),
                                                freeMachineName(context.manager), parent);
        });
}

}  // namespace brennix
