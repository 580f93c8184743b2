/*
 * Makes the records the sheets edit, each on first access, and then hands out the same object
 * again. The accessors return references into this object's own members, so edits persist between
 * calls and a reference must not outlive it.
 */
#include "ui/main/model/SheetRecords.h"

namespace brennix {

Template defaultTemplateRecord(std::chrono::system_clock::time_point now) {
    Template record;
    record.id = common::UUID::random();
    record.name = "Template";
    record.date = now;
    record.os = OperatingSystem::macOS;
    return record;
}

Template templateOrDefault(const std::optional<Template>& given,
                           std::chrono::system_clock::time_point now) {
    return given ? *given : defaultTemplateRecord(now);
}

SheetRecords::SheetRecords(Clock clock) : clock_(std::move(clock)) {}

std::chrono::system_clock::time_point SheetRecords::now() const {
    // Calling an empty `std::function` throws, so without a given clock the system clock is used.
    return clock_ ? clock_() : std::chrono::system_clock::now();
}

Snapshot& SheetRecords::snapshot() {
    // Identifier and date are set only here; later calls leave both as they are, along with any
    // edits.
    if (!snapshot_) {
        snapshot_.emplace();
        snapshot_->id = common::UUID::random();
        snapshot_->date = now();
    }
    return *snapshot_;
}

Checkpoint& SheetRecords::checkpointObject() {
    if (!checkpoint_) {
        checkpoint_.emplace();
        checkpoint_->id = common::UUID::random();
        checkpoint_->date = now();
    }
    return *checkpoint_;
}

Template& SheetRecords::templateRecord() {
    if (!template_) template_ = defaultTemplateRecord(now());
    return *template_;
}

}  // namespace brennix
