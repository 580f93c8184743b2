// The answer texts, batches and value validators that the machine routes share.

#include "server/routes/RouteReplies.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/UTF8.h"
#include "core/DiskUsage.h"
#include "model/AutoSnapshotType.h"
#include "model/CDInterface.h"
#include "model/CacheMode.h"
#include "model/DiskInterface.h"
#include "model/DiskType.h"
#include "model/EnumText.h"
#include "model/InputDeviceType.h"
#include "model/OperatingSystemDistro.h"
#include "model/PortForwardingProtocol.h"
#include "model/SerialMode.h"
#include "model/ShutdownBehavior.h"
#include "model/SleepBehavior.h"
#include "model/SyncMode.h"
#include "model/TerminalTheme.h"
#include "model/WindowCloseBehavior.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"
#include "server/routes/MachineRouteSupport.h"

namespace brennix {

namespace {

// Both ways listResultJSON can fail, the number check and the caught exception, answer with this
// one text.
constexpr std::string_view kSerializeFailure = "Failed to serialize response";

// Walks arrays and objects recursively; iterating a JSON object yields its member values, so one
// pass covers both kinds. The check is needed because nlohmann::json's own serializer writes NaN
// and infinity as null instead of throwing, which no catch would notice. Integers, texts,
// booleans, null and empty containers pass.
bool holdsOnlyFiniteNumbers(const nlohmann::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        return std::all_of(value.begin(), value.end(), holdsOnlyFiniteNumbers);
    }
    return true;
}

// An absent value passes, so optional parameters need no check by the caller, while an empty text
// is looked up like any other. The allowed values are listed in the order of kCases, so a case
// added there shows up in the message as well.
template <TextEnum E>
ValidationResult validateEnumText(const OptionalText& value, std::string_view name) {
    if (!value || fromText<E>(*value)) return std::nullopt;
    std::string message =
        "Invalid '" + std::string(name) + "' value '" + *value + "'. Allowed values: ";
    bool first = true;
    for (const auto& entry : EnumTexts<E>::kCases) {
        if (!first) message += ", ";
        message += entry.text;
        first = false;
    }
    return resultMessageJSON("error", message);
}

}  // namespace

std::string listResultJSON(std::string_view result, std::string_view key,
                           const std::vector<nlohmann::json>& items) {
    // Runs before the answer is built, so one bad number anywhere in one item turns the whole list
    // into the error envelope. An empty list passes and is answered as an empty array.
    if (!std::all_of(items.begin(), items.end(), holdsOnlyFiniteNumbers)) {
        return resultMessageJSON("error", kSerializeFailure);
    }
    nlohmann::json answer = nlohmann::json::object();
    answer[std::string(key)] = items;
    // Set last so that a key "result" cannot replace it.
    answer["result"] = std::string(result);
    // Serializing can still throw after the number check: nlohmann::json's default error handler,
    // for one, rejects text that is not valid UTF-8.
    try {
        return escapedJSONText(answer);
    } catch (const nlohmann::json::exception&) {
        return resultMessageJSON("error", kSerializeFailure);
    }
}

std::string runForNameList(const std::optional<std::string>& names,
                           const std::function<std::string(const std::string&)>& operation) {
    std::vector<std::string> list;
    if (names) {
        // The operation gets each machine's own spelling, or a piece unchanged when it stands
        // for none: the machine the whole text names (its name may hold a comma), else each
        // piece; a text that reads both ways is refused, acting on neither.
        const BrennixManager* library = machineroutes::mainLibrary();
        const auto reading = machineroutes::readNameList(library, *names);
        // The refusal is returned before the operation has run for any name. The unchecked
        // dereference of names() below relies on this test having come first.
        if (auto refusal = twoReadingsRefusal(reading, *names)) {
            return resultMessageJSON("error", *refusal);
        }
        list = *reading.names();
    }
    // Reached both when the parameter is absent and when reading it left no names.
    if (list.empty()) return resultMessageJSON("error", "Missing VM name");
    // A single name gets the operation's answer untouched, whatever its shape; only from two names
    // on is each answer reduced to name, result and message.
    if (list.size() == 1) return operation(list.front());

    // ordered_json keeps insertion order, where plain nlohmann::json would sort the members. The
    // entry arrives as a sorted map (message, name, result), so its fields are copied one by one
    // to be written as name, result, message.
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (const auto& name : list) {
        // The machines are handled one after another in list order, and an error answer for one
        // does not stop the rest.
        auto entry = batchResultEntry(name, operation);
        nlohmann::ordered_json object;
        object["name"] = entry["name"];
        object["result"] = entry["result"];
        object["message"] = entry["message"];
        results.push_back(std::move(object));
    }
    nlohmann::ordered_json answer;
    answer["results"] = std::move(results);
    return escapedJSONText(answer);
}

std::string disksSummary(const std::vector<Disk>& disks, const std::filesystem::path& directory) {
    if (disks.empty()) return "None";
    // Looked up once for the whole list and then shared by every line.
    const auto allocated = allocatedDiskSizes(disks, directory);
    std::string summary;
    for (const auto& disk : disks) {
        // An empty summary marks the first disk; this works because diskSummaryLine never returns
        // an empty text.
        if (!summary.empty()) summary += "; ";
        summary += diskSummaryLine(disk, allocated);
    }
    return summary;
}

std::vector<std::string> webhookUrlsParameter(std::string_view uri) {
    const auto value = RequestHandler::queryParameter("webhookUrls", uri);
    if (!value) return {};
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    const auto parsed = nlohmann::json::parse(*value, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return {};
    std::vector<std::string> urls;
    for (const auto& element : parsed) {
        // One element of another kind drops the whole list: ["a", 1] gives no URLs, not just "a".
        // The caller cannot tell this from an absent parameter or an empty array.
        if (!element.is_string()) return {};
        urls.push_back(element.get<std::string>());
    }
    return urls;
}

// This and the validators below differ only in the enumeration they check. Despite the name, they
// do not hand back the parsed value: an empty result means the text is acceptable, and a filled
// one is the error to send.
ValidationResult parseDiskInterface(const OptionalText& value, std::string_view name) {
    return validateEnumText<DiskInterface>(value, name);
}

ValidationResult parseDiskType(const OptionalText& value, std::string_view name) {
    return validateEnumText<DiskType>(value, name);
}

ValidationResult parseCacheMode(const OptionalText& value, std::string_view name) {
    return validateEnumText<CacheMode>(value, name);
}

ValidationResult parseSyncMode(const OptionalText& value, std::string_view name) {
    return validateEnumText<SyncMode>(value, name);
}

ValidationResult parsePortForwardProtocol(const OptionalText& value, std::string_view name) {
    return validateEnumText<PortForwardingProtocol>(value, name);
}

ValidationResult parseCDInterface(const OptionalText& value, std::string_view name) {
    return validateEnumText<CDInterface>(value, name);
}

ValidationResult parseSerialMode(const OptionalText& value, std::string_view name) {
    return validateEnumText<SerialMode>(value, name);
}

ValidationResult parseSerialTheme(const OptionalText& value, std::string_view name) {
    return validateEnumText<TerminalTheme>(value, name);
}

ValidationResult parseDistro(const OptionalText& value, std::string_view name) {
    return validateEnumText<OperatingSystemDistro>(value, name);
}

ValidationResult parseSleepBehavior(const OptionalText& value, std::string_view name) {
    return validateEnumText<SleepBehavior>(value, name);
}

ValidationResult parseShutdownBehavior(const OptionalText& value, std::string_view name) {
    return validateEnumText<ShutdownBehavior>(value, name);
}

ValidationResult parseWindowCloseBehavior(const OptionalText& value, std::string_view name) {
    return validateEnumText<WindowCloseBehavior>(value, name);
}

ValidationResult parseAutoSnapshotType(const OptionalText& value, std::string_view name) {
    return validateEnumText<AutoSnapshotType>(value, name);
}

ValidationResult parseInputDeviceType(const OptionalText& value, std::string_view name) {
    return validateEnumText<InputDeviceType>(value, name);
}

// Calls the producer once and reduces its answer to three texts, falling back to "Unexpected
// error" for any other shape. The name is the one passed in, even if the answer carries its own.
std::map<std::string, std::string> batchResultEntry(
    const std::string& name, const std::function<std::string(const std::string&)>& producer) {
    std::map<std::string, std::string> unexpected{
        {"name", name}, {"result", "error"}, {"message", "Unexpected error"}};
    auto parsed = nlohmann::json::parse(producer(name), nullptr, false);
    // Covers malformed JSON too, since a discarded value is not an object.
    if (!parsed.is_object()) return unexpected;
    // A single non-text member spoils the answer, even one that is not used:
    // {"result":"success","message":"ok","count":3} becomes "Unexpected error". It also ensures
    // that the get calls below cannot meet another type.
    for (const auto& [key, value] : parsed.items()) {
        if (!value.is_string()) return unexpected;
    }
    auto result = parsed.find("result");
    if (result == parsed.end()) return unexpected;
    auto message = parsed.find("message");
    // Answers that report a state instead of a message use that:
    // {"result":"success","state":"running"} gives the message "running". When both are present,
    // the message wins.
    if (message == parsed.end()) message = parsed.find("state");
    if (message == parsed.end()) return unexpected;
    return {{"name", name},
            {"result", result->get<std::string>()},
            {"message", message->get<std::string>()}};
}

std::string diskSummaryLine(const Disk& disk,
                            const std::map<common::UUID, std::int64_t>& allocatedSizes) {
    std::string sizePart = fmt::format("{} GB", disk.size);
    // External disks, and disks without an entry in the map, show only the configured size, such
    // as "64 GB".
    if (!disk.isExternal()) {
        auto allocated = allocatedSizes.find(disk.id);
        if (allocated != allocatedSizes.end()) {
            sizePart =
                fmt::format("{:.1f} / {} GB",
                            static_cast<double>(allocated->second) / 1'000'000'000.0, disk.size);
        }
    }
    // Both choices are two-way, so any interface other than nvme prints as "VirtIo" and any type
    // other than dynamic as "Fixed".
    return fmt::format("{} ({}, {}, {})", std::string(disk.name), sizePart,
                       disk.interface == DiskInterface::nvme ? "NVME" : "VirtIo",
                       disk.type == DiskType::dynamic ? "Dynamic" : "Fixed");
}

}  // namespace brennix
