#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "model/ShutdownBehavior.h"
#include "model/SleepBehavior.h"
#include "model/WindowCloseBehavior.h"

namespace brennix {

// Behaviour around starts, host events and idle time.
struct StartupShutdown {
    bool autoStart = false;
    std::int64_t startupDelay = 0;                           // seconds before an automatic start
    SleepBehavior sleepBehavior = SleepBehavior::doNothing;  // when the host sleeps
    ShutdownBehavior shutdownBehavior = ShutdownBehavior::doNothing;  // when the host stops
    WindowCloseBehavior windowCloseBehavior = WindowCloseBehavior::ask;
    bool autoPauseEnabled = false;
    std::int64_t autoPauseMinutes = 3;  // of inactivity
    SleepBehavior autoPauseAction = SleepBehavior::pause;
    bool autoPauseBatteryEnabled = false;
    std::int64_t autoPauseBatteryLevel = 20;  // percent
    SleepBehavior autoPauseBatteryAction = SleepBehavior::pause;

    static StartupShutdown initDefault() { return StartupShutdown{}; }

    bool operator==(const StartupShutdown&) const = default;
};

void to_json(nlohmann::json& json, const StartupShutdown& behavior);

// Every key may be missing and falls back to the new value.
void from_json(const nlohmann::json& json, StartupShutdown& behavior);

}  // namespace brennix
