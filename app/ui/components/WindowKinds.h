#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// How a window's size is bound to its content.
enum class WindowFrameKind {
    none,     // the window may be resized freely
    minimum,  // it may grow, but not shrink below `frameSize`
    fixed,    // exactly `frameSize`, not resizable
};

struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};

// One kind of window the application can open by its id.
struct WindowKind {
    std::string id;
    // Whether windows of this kind are kept one per distinct value. Kinds without a value open
    // a new window every time.
    bool takesValue = true;
    WindowFrameKind frame = WindowFrameKind::none;
    WindowSize frameSize;
    // The size a new window opens at, when the kind names one.
    std::optional<WindowSize> defaultSize;
    // Windows opened without a value show nothing at all (no title either).
    bool emptyWithoutValue = false;

    bool operator==(const WindowKind&) const = default;
};

inline constexpr std::string_view kMainWindowId = "MainWindow";
inline constexpr std::string_view kImportWindowId = "import-zelk";
inline constexpr std::string_view kSettingsWindowId = "settings";

// The 25 kinds in declaration order, "MainWindow" first and "settings" last.
const std::vector<WindowKind>& windowKinds();
const WindowKind* findWindowKind(std::string_view id);

// The title of a window of kind `id` opened with `value` (none: opened without one). A value
// of the wrong shape counts as none.
std::string windowTitle(std::string_view id, const std::optional<nlohmann::json>& value);

}  // namespace brennix
