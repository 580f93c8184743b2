#include "ui/sheets/view/SheetRegistry.h"

#include "ui/components/WindowRouter.h"
#include "ui/components/model/UiContext.h"
#include "ui/sheets/model/FreeNames.h"
#include "ui/sheets/view/MachineFromSnapshotSheet.h"
#include "ui/sheets/view/SnapshotSheet.h"

namespace brennix {

namespace {

// The text of `key`, none when it is missing or not text.
std::optional<std::string> sheetText(const nlohmann::json& value, const char* key) {
    if (!value.is_object() || !value.contains(key) || !value[key].is_string()) return std::nullopt;
    return value[key].get<std::string>();
}

// The "snapshot" record, none when it is missing or does not decode.
std::optional<Snapshot> sheetSnapshot(const nlohmann::json& value) {
    if (!value.is_object() || !value.contains("snapshot")) return std::nullopt;
    try {
        return value["snapshot"].get<Snapshot>();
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
            const auto record = sheetSnapshot(value);
            if (!vm || !record) return nullptr;
            const bool edit = value.value("edit", false);
            return new SnapshotSheet(context, context.stores.snapshotManager(*vm), *record, edit,
                                     parent);
        });
    // {vm, snapshot}: a new machine from the snapshot, under a proposed free name.
    router.setSheetFactory("vm-from-snapshot-sheet",
                           [&context](const nlohmann::json& value, QWidget* parent) -> CreationSheet* {
                               const auto vm = sheetText(value, "vm");
                               const auto record = sheetSnapshot(value);
                               if (!vm || !record) return nullptr;
                               return new MachineFromSnapshotSheet(
                                   context, *vm, *record, freeMachineName(context.manager), parent);
                           });
}

}  // namespace brennix
