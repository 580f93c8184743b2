/*
 * Holds the table of window kinds and works out a window's title from its id and the JSON value it
 * was opened with. The value readers give none for a missing value or a wrong type, so the title
 * code falls back to a fixed or empty text instead of meeting a JSON exception. The table and the
 * chain of title comparisons are separate: a new kind needs a table entry to be found by id, and a
 * branch in windowTitle if it is to have a title.
 */
#include "ui/components/WindowKinds.h"

#include <algorithm>
#include <cstdint>

namespace brennix {

namespace {

std::optional<std::string> stringValue(const std::optional<nlohmann::json>& value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::string> stringField(const std::optional<nlohmann::json>& value,
                                       const char* key) {
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integerField(const std::optional<nlohmann::json>& value,
                                         const char* key) {
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find(key);
    // True for signed and unsigned integers but not for floating-point numbers: 2 is read, 2.0
    // counts as none.
    if (it == value->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::string editOrCreate(const std::optional<nlohmann::json>& value) {
    // Any string counts as a name, so "web" gives "Edit web"; a missing value or one that is not a
    // string gives "Create".
    if (auto name = stringValue(value)) return "Edit " + *name;
    return "Create";
}

WindowKind kind(std::string id, bool takesValue, WindowFrameKind frame, WindowSize size,
                std::optional<WindowSize> defaultSize = std::nullopt,
                bool emptyWithoutValue = false) {
    // The initializers go by position, so they must keep the order in which WindowKind declares
    // its fields.
    return WindowKind{std::move(id), takesValue, frame, size, defaultSize, emptyWithoutValue};
}

}  // namespace

const std::vector<WindowKind>& windowKinds() {
    using F = WindowFrameKind;
    // Built once on the first call and not changed afterwards, so pointers and references into it
    // stay valid. The size in braces is the exact size for F::fixed and the lower limit for
    // F::minimum; F::none entries leave it at zero because applyFrame does not read it for them. A
    // trailing true marks the kinds that stay empty without a value.
    static const std::vector<WindowKind> kinds = {
        kind("MainWindow", false, F::minimum, {675, 600}),
        kind("import-zelk", false, F::fixed, {450, 200}),
        kind("vm-view", true, F::none, {}, WindowSize{1024, 768}),
        kind("config-view", true, F::fixed, {675, 660}),
        kind("template-config-view", true, F::fixed, {675, 660}),
        kind("snapshot-config-view", true, F::fixed, {675, 660}, std::nullopt, true),
        kind("snapshots-view", true, F::minimum, {600, 600}),
        kind("checkpoints-view", true, F::minimum, {650, 500}),
        kind("snapshots-timeline-view", true, F::minimum, {900, 700}),
        kind("templates-view", true, F::minimum, {600, 600}),
        kind("stats-view", true, F::minimum, {1024, 768}, std::nullopt, true),
        kind("stats-all-view", true, F::minimum, {800, 800}),
        kind("terminal-view", true, F::minimum, {700, 480}, std::nullopt, true),
        kind("logs-view", true, F::minimum, {800, 800}),
        kind("disk-analyzer", true, F::minimum, {700, 600}),
        kind("text-file-view", true, F::minimum, {1024, 768}, std::nullopt, true),
        kind("help-view", true, F::fixed, {1280, 800}),
        kind("quickcreate-view", true, F::fixed, {450, 645}),
        kind("network-topology", true, F::minimum, {900, 600}),
        kind("linkedclone-topology", true, F::minimum, {900, 600}),
        kind("image-catalog", true, F::minimum, {860, 520}),
        kind("web-clients", true, F::none, {}),
        kind("access-tokens-view", true, F::none, {}, WindowSize{900, 580}),
        kind("permissions-view", true, F::fixed, {460, 240}),
        kind("settings", false, F::fixed, {550, 625}),
    };
    return kinds;
}

// A linear search with an exact, case-sensitive match. The pointer leads into the static table, so
// the caller must not delete it; an unknown id gives null.
const WindowKind* findWindowKind(std::string_view id) {
    const auto& kinds = windowKinds();
    auto it = std::find_if(kinds.begin(), kinds.end(),
                           [&](const WindowKind& kind) { return kind.id == id; });
    return it == kinds.end() ? nullptr : &*it;
}

// Compares the id with each known one in turn. "import-zelk", "permissions-view" and "settings"
// have no branch and reach the empty title at the end, as an unknown id does.
std::string windowTitle(std::string_view id, const std::optional<nlohmann::json>& value) {
    if (id == "MainWindow") return "Control Center";
    if (id == "vm-view") return stringValue(value).value_or("");
    if (id == "config-view" || id == "template-config-view" || id == "snapshots-view" ||
        id == "checkpoints-view") {
        return editOrCreate(value);
    }
    if (id == "snapshot-config-view") return stringField(value, "name").value_or("");
    if (id == "snapshots-timeline-view") {
        return "Timeline \u2014 " + stringValue(value).value_or("");
    }
    if (id == "templates-view") return "Templates";
    if (id == "stats-view") {
        auto name = stringValue(value);
        // Without a name the whole title is empty, in step with the kind's emptyWithoutValue flag,
        // rather than a "Dashboard" with empty brackets.
        return name ? "Dashboard (" + *name + ")" : std::string();
    }
    if (id == "stats-all-view") return "Dashboard";
    if (id == "terminal-view") {
        auto name = stringField(value, "name");
        auto index = integerField(value, "index");
        // Both fields are needed; a title with only one of them is not built.
        if (!name || !index) return {};
        // The index counts from 0 and the title from 1: name "web" with index 0 reads "Terminal 1
        // of web".
        return "Terminal " + std::to_string(*index + 1) + " of " + *name;
    }
    if (id == "logs-view") return "Logs";
    if (id == "disk-analyzer") return "Disk Space Analyzer";
    if (id == "text-file-view") {
        auto name = stringField(value, "name");
        auto fileName = stringField(value, "fileName");
        // An object with a name but no fileName gives an empty title, not half of one.
        if (!name || !fileName) return {};
        return *name + " - " + *fileName;
    }
    if (id == "help-view") return "Brennix Help";
    if (id == "quickcreate-view") return "Quick Create Virtual Machine";
    if (id == "network-topology") return "Network Topology";
    if (id == "linkedclone-topology") return "Linked Clone Topology";
    if (id == "image-catalog") return "Image Catalog";
    if (id == "web-clients") return "Active Web Clients";
    if (id == "access-tokens-view") return "Access Tokens";
    return {};
}

}  // namespace brennix
