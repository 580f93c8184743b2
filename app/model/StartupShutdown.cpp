/*
 * Maps the start, sleep, shutdown and automatic pause settings to a flat JSON object and back.
 * Writing puts out every field, also those that still have their default. Reading takes each
 * fallback from a default-constructed StartupShutdown, so the initial values in the struct are the
 * single place where defaults are set.
 */
#include "model/StartupShutdown.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const StartupShutdown& behavior) {
    json = nlohmann::json::object();
    json["autoStart"] = behavior.autoStart;
    json["startupDelay"] = behavior.startupDelay;
    json["sleepBehavior"] = behavior.sleepBehavior;
    json["shutdownBehavior"] = behavior.shutdownBehavior;
    json["windowCloseBehavior"] = behavior.windowCloseBehavior;
    json["autoPauseEnabled"] = behavior.autoPauseEnabled;
    json["autoPauseMinutes"] = behavior.autoPauseMinutes;
    json["autoPauseAction"] = behavior.autoPauseAction;
    json["autoPauseBatteryEnabled"] = behavior.autoPauseBatteryEnabled;
    json["autoPauseBatteryLevel"] = behavior.autoPauseBatteryLevel;
    json["autoPauseBatteryAction"] = behavior.autoPauseBatteryAction;
}

void from_json(const nlohmann::json& json, StartupShutdown& behavior) {
    const JSONObjectReader reader(json);
    // An object holding only "autoStart": true reads as an automatic start with delay 0, and with
    // automatic pausing off but set to 3 minutes. Changing an initial value in the struct
    // therefore also changes how older records without that key are read.
    const StartupShutdown defaults;
    StartupShutdown result;
    result.autoStart = reader.value("autoStart", defaults.autoStart);
    result.startupDelay = reader.value("startupDelay", defaults.startupDelay);
    result.sleepBehavior = reader.value("sleepBehavior", defaults.sleepBehavior);
    result.shutdownBehavior = reader.value("shutdownBehavior", defaults.shutdownBehavior);
    result.windowCloseBehavior = reader.value("windowCloseBehavior", defaults.windowCloseBehavior);
    result.autoPauseEnabled = reader.value("autoPauseEnabled", defaults.autoPauseEnabled);
    result.autoPauseMinutes = reader.value("autoPauseMinutes", defaults.autoPauseMinutes);
    result.autoPauseAction = reader.value("autoPauseAction", defaults.autoPauseAction);
    result.autoPauseBatteryEnabled =
        reader.value("autoPauseBatteryEnabled", defaults.autoPauseBatteryEnabled);
    result.autoPauseBatteryLevel =
        reader.value("autoPauseBatteryLevel", defaults.autoPauseBatteryLevel);
    result.autoPauseBatteryAction =
        reader.value("autoPauseBatteryAction", defaults.autoPauseBatteryAction);
    // The caller's value is replaced as a whole: fields missing from the JSON become defaults and
    // do not keep what `behavior` held before.
    behavior = result;
}

}  // namespace brennix
