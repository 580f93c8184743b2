#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// What happens to a running machine when the host sleeps, and the action of automatic
// pausing.
enum class SleepBehavior { doNothing, pause, suspend, shutdown, stop };

template <>
struct EnumTexts<SleepBehavior> {
    static constexpr std::string_view kName = "SleepBehavior";
    static constexpr std::array<EnumCase<SleepBehavior>, 5> kCases{{
        {SleepBehavior::doNothing, "Do Nothing"},
        {SleepBehavior::pause, "Pause"},
        {SleepBehavior::suspend, "Suspend"},
        {SleepBehavior::shutdown, "Shutdown"},
        {SleepBehavior::stop, "Stop"},
    }};
    // The choices an editor offers; a stored `suspend` still reads and writes.
    static constexpr std::array<SleepBehavior, 4> kSelectable{
        SleepBehavior::doNothing, SleepBehavior::pause, SleepBehavior::shutdown,
        SleepBehavior::stop};
};

}  // namespace brennix
