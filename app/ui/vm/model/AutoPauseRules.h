#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "model/SleepBehavior.h"
#include "model/StartupShutdown.h"

namespace brennix {

// What one check of the automatic pause rules reads.
struct AutoPauseInputs {
    StartupShutdown rules;
    // The host's battery level in percent; none without an internal battery.
    std::optional<int> batteryLevel;
    std::int64_t secondsSinceInput = 0;
    // A Linux guest or an installed one.
    bool startable = true;
    bool hasName = true;
    bool running = true;
};

// The outcome of one check.
struct AutoPauseDecision {
    enum class Kind {
        none,      // nothing this time
        endTimer,  // the machine can never be paused this way: the checks end
        apply,     // `action` for `reason`
    };
    Kind kind = Kind::none;
    SleepBehavior action = SleepBehavior::doNothing;
    std::string reason;

    bool operator==(const AutoPauseDecision&) const = default;
};

inline constexpr const char* kAutoPauseInactivity = "inactivity";
inline constexpr const char* kAutoPauseBattery = "battery";

// The battery rule first (it pre-empts the inactivity rule in the same check, whatever its
// action), then inactivity after the configured minutes (computed without overflow).
AutoPauseDecision checkAutoPause(const AutoPauseInputs& inputs);

// The notification of an action the battery rule took: title and body; none for the
// inactivity rule and for "Do Nothing".
std::optional<std::pair<std::string, std::string>> autoPauseNotification(
    SleepBehavior action, const std::string& reason, const std::string& machineName,
    std::int64_t batteryThreshold);

// The notice under the play button of an automatically paused machine: headline and caption.
std::pair<std::string, std::string> autoPauseNotice(const std::optional<std::string>& reason,
                                                    bool suspended, std::int64_t batteryThreshold);

}  // namespace brennix
