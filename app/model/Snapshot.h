#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"
#include "model/StoredDate.h"

namespace brennix {

// One snapshot of a machine; its bundle in the snapshot folder is named by `id`.
struct Snapshot {
    common::UUID id;
    std::string name;
    std::string notes;
    StoredDate date;
    bool favorite = false;
    std::optional<std::string> tagColor;
    bool auto_ = false;  // stored as "auto": taken by the automatic snapshots
    std::optional<std::string> group;

    bool operator==(const Snapshot&) const = default;
};

// Keys are the field names ("auto" for `auto_`); "tagColor" and "group" are left out
// when absent.
void to_json(nlohmann::json& json, const Snapshot& snapshot);

// Every key may be missing or null: a fresh id, empty texts, the time of reading, false, absent.
// A present value of the wrong type fails with DecodingError; a date is kept as stored.
void from_json(const nlohmann::json& json, Snapshot& snapshot);

// The same reading with `timeOfReading` standing for a missing date.
Snapshot decodeSnapshot(const nlohmann::json& json,
                        std::chrono::system_clock::time_point timeOfReading);

// The text of "snapshot.json": a JSON array of records in list order. Reading throws
// DecodingError for text that is not JSON, is not an array, or holds a bad record; without
// `timeOfReading` the current time stands for missing dates.
std::vector<Snapshot> snapshotsFromJSONText(std::string_view text);
std::vector<Snapshot> snapshotsFromJSONText(std::string_view text,
                                            std::chrono::system_clock::time_point timeOfReading);
std::string snapshotsToJSONText(const std::vector<Snapshot>& snapshots);

}  // namespace brennix
