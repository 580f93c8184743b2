#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// What closing a running machine's window does.
enum class WindowCloseBehavior { ask, suspend, shutdown, stop, background };

template <>
struct EnumTexts<WindowCloseBehavior> {
    static constexpr std::string_view kName = "WindowCloseBehavior";
    static constexpr std::array<EnumCase<WindowCloseBehavior>, 5> kCases{{
        {WindowCloseBehavior::ask, "Ask"},
        {WindowCloseBehavior::suspend, "Suspend"},
        {WindowCloseBehavior::shutdown, "Shutdown"},
        {WindowCloseBehavior::stop, "Stop"},
        {WindowCloseBehavior::background, "Background"},
    }};
    // The choices an editor offers; a stored `suspend` still reads and writes.
    static constexpr std::array<WindowCloseBehavior, 4> kSelectable{
        WindowCloseBehavior::ask, WindowCloseBehavior::shutdown, WindowCloseBehavior::stop,
        WindowCloseBehavior::background};
};

}  // namespace brennix
