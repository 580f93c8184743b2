#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/WidgetVMSnapshot.h"
#include "model/MachineState.h"

namespace brennix {

class BrennixManager;

// The list of machines a desktop widget reads: a JSON array of WidgetVMSnapshot records in
// "$XDG_DATA_HOME/Brennix/widgetVMData.json", rewritten whole on every refresh.
class WidgetData {
public:
    static constexpr std::string_view kEnabledKey = "widgetEnabled";
    static constexpr std::string_view kFileName = "widgetVMData.json";

    static std::filesystem::path filePath();

    // The widget status of a machine: `state` is its run-time handle's state, none when it has
    // no handle.
    static VMWidgetStatus status(std::optional<MachineState> state, bool hasSuspendState);

    // One entry per listed machine whose configuration loads, in the library's order.
    static std::vector<WidgetVMSnapshot> snapshots(BrennixManager& library);

    // Compact JSON, keys in record order; none when a text cannot be encoded.
    static std::optional<std::string> encode(const std::vector<WidgetVMSnapshot>& snapshots);

    // With "widgetEnabled" on, writes the file atomically with mode 0600; otherwise nothing.
    // Never fails: a file that cannot be written is left as it was.
    static void refresh(BrennixManager& library);
    // Removes the file, so that the widget shows no machines; a missing file is left missing.
    static void withdraw();
};

}  // namespace brennix
