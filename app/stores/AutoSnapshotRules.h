#pragma once

#include <unicode/calendar.h>
#include <unicode/ucal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/AutoSnapshotType.h"
#include "model/Snapshot.h"

namespace brennix {

// The rules of the automatic snapshots, as pure functions of their inputs. Dates are shown and
// periods are counted in ICU's default locale and time zone.

// The fixed notes of a new automatic snapshot of the type ("Automatically created (daily)").
std::string_view autoSnapshotNotes(AutoSnapshotType type);

// The name of a new automatic snapshot taken at `now`: the prefix, a blank, the type's label
// ("Start (", "Daily (", "Weekly (", "Monthly (", "Shutdown (") and the date text, then ")".
// The date text is the medium date with the medium time (On Start, On Shutdown) or the short
// time (Daily), "MMM 'W'W yyyy" (Weekly: "Mar W2 2026") or "MMM yyyy" (Monthly).
std::string autoSnapshotName(AutoSnapshotType type, std::string_view prefix,
                             std::chrono::system_clock::time_point now);

// The user's current calendar: ICU's default locale and time zone (first weekday and minimal
// days of the first week come with the locale). Never null.
std::unique_ptr<icu::Calendar> makeCurrentCalendar();

// True when a snapshot of `snapshots` has both fields equal to those of `now` in `calendar`.
bool hasAutoSnapshotInPeriod(std::chrono::system_clock::time_point now,
                             const std::vector<Snapshot>& snapshots, const icu::Calendar& calendar,
                             UCalendarDateFields first, UCalendarDateFields second);

// The same calendar day.
bool hasAutoSnapshotSameDay(std::chrono::system_clock::time_point now,
                            const std::vector<Snapshot>& snapshots, const icu::Calendar& calendar);
// The same week of the year in the same year for week of year.
bool hasAutoSnapshotSameWeek(std::chrono::system_clock::time_point now,
                             const std::vector<Snapshot>& snapshots, const icu::Calendar& calendar);
// The same month of the same year.
bool hasAutoSnapshotSameMonth(std::chrono::system_clock::time_point now,
                              const std::vector<Snapshot>& snapshots,
                              const icu::Calendar& calendar);

// The period test of the type (Daily, Weekly, Monthly); false for On Start and On Shutdown,
// which have none.
bool hasAutoSnapshotForPeriodOf(AutoSnapshotType type, std::chrono::system_clock::time_point now,
                                const std::vector<Snapshot>& snapshots,
                                const icu::Calendar& calendar);

// Retention: the oldest of the automatic snapshots (by date; equal dates keep list order) when
// there is at least one and at least `maxSnapshots`; otherwise none. One at most per run. A
// snapshot whose stored date is no date is never the one retired (none when all are such).
std::optional<Snapshot> autoSnapshotToRetire(const std::vector<Snapshot>& automaticSnapshots,
                                             std::int64_t maxSnapshots);

}  // namespace brennix
