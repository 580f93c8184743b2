#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "model/Checkpoint.h"
#include "model/Snapshot.h"
#include "model/Template.h"

namespace brennix {

// A new template record: a fresh identifier, no source, the name "Template", no notes, dated
// `now`, for a macOS guest, not a favourite, without tag colour or group.
Template defaultTemplateRecord(std::chrono::system_clock::time_point now);

// The template a template sheet starts from: `given`, else a new default record.
Template templateOrDefault(const std::optional<Template>& given,
                           std::chrono::system_clock::time_point now);

// The records the snapshot, checkpoint and template sheets of the main window edit. Each is
// made, new and dated by `clock`, the first time it is read, and kept until replaced.
class SheetRecords {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    explicit SheetRecords(Clock clock = {});

    Snapshot& snapshot();
    Checkpoint& checkpointObject();
    Template& templateRecord();

private:
    std::chrono::system_clock::time_point now() const;

    Clock clock_;
    std::optional<Snapshot> snapshot_;
    std::optional<Checkpoint> checkpoint_;
    std::optional<Template> template_;
};

}  // namespace brennix
