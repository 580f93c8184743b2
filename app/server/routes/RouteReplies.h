#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "model/Disk.h"
#include "server/routes/RouteRequest.h"

namespace brennix {

// The answer texts and batches that the machine routes share, and the validators of the
// enumeration texts their items take.

// {"result": result, key: items}: members sorted at every depth, "/" written "\/"; the
// "Failed to serialize response" envelope when an item holds a NaN or infinite number.
std::string listResultJSON(std::string_view result, std::string_view key,
                           const std::vector<nlohmann::json>& items);

// {"name": name, "result": ..., "message": ...} of one machine's answer text.
std::map<std::string, std::string> batchResultEntry(
    const std::string& name, const std::function<std::string(const std::string&)>& producer);

// The comma-separated machine names of `names`, each piece resolved as given
// (machineroutes::listedName) and handed on in the machine's own spelling, or unchanged when it
// stands for no machine; pieces that trim (common::trimmedWhiteSpace) to nothing are dropped: "Missing VM name" when none is left, the operation's
// own answer for one name, {"results": [...]} of batchResultEntry for several.
std::string runForNameList(const OptionalText& names,
                           const std::function<std::string(const std::string&)>& operation);

// "Disk 1 (3.2 / 64 GB, VirtIo, Dynamic)"; `allocatedSizes` as allocatedDiskSizes gives.
std::string diskSummaryLine(const Disk& disk,
                            const std::map<common::UUID, std::int64_t>& allocatedSizes);
// "None", or the diskSummaryLine of each disk joined by "; ".
std::string disksSummary(const std::vector<Disk>& disks, const std::filesystem::path& directory);

// The "webhookUrls" item read as a JSON array of texts; empty for anything else.
std::vector<std::string> webhookUrlsParameter(std::string_view uri);

// Validators of enumeration texts: absent when the value is absent or one of the enumeration's
// texts, otherwise the error envelope "Invalid '<parameter>' value '<value>'. Allowed values: …"
// to answer as it is.
using ValidationResult = std::optional<std::string>;
ValidationResult parseDiskInterface(const OptionalText& value, std::string_view name);
ValidationResult parseDiskType(const OptionalText& value, std::string_view name);
ValidationResult parseCacheMode(const OptionalText& value, std::string_view name);
ValidationResult parseSyncMode(const OptionalText& value, std::string_view name);
ValidationResult parsePortForwardProtocol(const OptionalText& value, std::string_view name);
ValidationResult parseCDInterface(const OptionalText& value, std::string_view name);
ValidationResult parseSerialMode(const OptionalText& value, std::string_view name);
ValidationResult parseSerialTheme(const OptionalText& value, std::string_view name);
ValidationResult parseDistro(const OptionalText& value, std::string_view name);
ValidationResult parseSleepBehavior(const OptionalText& value, std::string_view name);
ValidationResult parseShutdownBehavior(const OptionalText& value, std::string_view name);
ValidationResult parseWindowCloseBehavior(const OptionalText& value, std::string_view name);
ValidationResult parseAutoSnapshotType(const OptionalText& value, std::string_view name);
ValidationResult parseInputDeviceType(const OptionalText& value, std::string_view name);

}  // namespace brennix
