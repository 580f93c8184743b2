#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// What happens to a running machine when the application quits or the host shuts down.
enum class ShutdownBehavior { doNothing, suspend, shutdown, stop };

template <>
struct EnumTexts<ShutdownBehavior> {
    static constexpr std::string_view kName = "ShutdownBehavior";
    static constexpr std::array<EnumCase<ShutdownBehavior>, 4> kCases{{
        {ShutdownBehavior::doNothing, "Do Nothing"},
        {ShutdownBehavior::suspend, "Suspend"},
        {ShutdownBehavior::shutdown, "Shutdown"},
        {ShutdownBehavior::stop, "Stop"},
    }};
    // The choices an editor offers; a stored `suspend` still reads and writes.
    static constexpr std::array<ShutdownBehavior, 3> kSelectable{
        ShutdownBehavior::doNothing, ShutdownBehavior::shutdown, ShutdownBehavior::stop};
};

}  // namespace brennix
