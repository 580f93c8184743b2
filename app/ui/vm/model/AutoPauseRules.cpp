/*
 * Decides when an idle or low-battery host should pause a machine, and words the messages about
 * it. One check turns a snapshot of inputs into a decision whose reason string is later passed to
 * the text functions, which compare it with the same two constants. No timer or state lives here,
 * so the caller has to repeat the check and act on its result.
 */
#include "ui/vm/model/AutoPauseRules.h"

#include <limits>

namespace brennix {
namespace {

// Limits the product to the 64-bit range instead of overflowing: 15 gives 900, while a value above
// the maximum divided by 60 gives the maximum, a wait that is in practice never reached.
std::int64_t minutesInSeconds(std::int64_t minutes) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 60;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 60;
    if (minutes > kMax) return std::numeric_limits<std::int64_t>::max();
    if (minutes < kMin) return std::numeric_limits<std::int64_t>::min();
    return minutes * 60;
}

}  // namespace

AutoPauseDecision checkAutoPause(const AutoPauseInputs& inputs) {
    // Tested first, since this answer ends the checks for good; a missing name or a stopped
    // machine only skips the current one.
    if (!inputs.startable) return {AutoPauseDecision::Kind::endTimer, SleepBehavior::doNothing, {}};
    if (!inputs.hasName || !inputs.running) return {};
    const StartupShutdown& rules = inputs.rules;
    // A level equal to the threshold counts: with a threshold of 20, 21 does nothing and 20
    // applies. A host without a battery level passes on to the inactivity rule.
    if (rules.autoPauseBatteryEnabled && inputs.batteryLevel &&
        rules.autoPauseBatteryLevel >= *inputs.batteryLevel) {
        return {AutoPauseDecision::Kind::apply, rules.autoPauseBatteryAction, kAutoPauseBattery};
    }
    // The limit is inclusive: 5 minutes make 300 seconds, so 299 does nothing and 300 applies.
    if (rules.autoPauseEnabled &&
        inputs.secondsSinceInput >= minutesInSeconds(rules.autoPauseMinutes)) {
        return {AutoPauseDecision::Kind::apply, rules.autoPauseAction, kAutoPauseInactivity};
    }
    return {};
}

std::optional<std::pair<std::string, std::string>> autoPauseNotification(
    SleepBehavior action, const std::string& reason, const std::string& machineName,
    std::int64_t batteryThreshold) {
    if (reason != kAutoPauseBattery || action == SleepBehavior::doNothing) return std::nullopt;
    std::string title = "VM Paused";
    std::string verb = "paused";
    switch (action) {
        case SleepBehavior::suspend: title = "VM Suspended", verb = "suspended"; break;
        case SleepBehavior::shutdown: title = "VM Shut Down", verb = "shut down"; break;
        case SleepBehavior::stop: title = "VM Stopped", verb = "stopped"; break;
        // Any other action keeps the "paused" wording set before the switch.
        default: break;
    }
    return std::pair{title, "The VM '" + machineName + "' was " + verb +
                                " because the host battery level fell below " +
                                std::to_string(batteryThreshold) + "%."};
}

std::pair<std::string, std::string> autoPauseNotice(const std::optional<std::string>& reason,
                                                    bool suspended, std::int64_t batteryThreshold) {
    const std::string verb = suspended ? "suspended" : "paused";
    std::string sentence = "This virtual machine was " + verb + " to save system resources";
    // An absent reason compares unequal to both constants and so gets the plain ending, as an
    // unknown reason does.
    if (reason == kAutoPauseInactivity) {
        sentence += " due to inactivity.";
    } else if (reason == kAutoPauseBattery) {
        sentence += " because the host battery level fell below " +
                    std::to_string(batteryThreshold) + "%.";
    } else {
        sentence += ".";
    }
    const std::string setting = suspended ? "Suspend" : "Pause";
    return {suspended ? "Auto Suspended" : "Auto Paused",
            sentence + " Click anywhere or press a key to resume. You can change the Auto " +
                setting + " settings in Configuration."};
}

}  // namespace brennix
