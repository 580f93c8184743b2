/*
 * Builds the names and notes of automatic snapshots, tells whether a list already holds one from
 * the current day, week or month, and picks the one to retire. A table with a row per type
 * supplies label, notes and date style to the naming functions. The period tests all come down to
 * one comparison of two calendar fields, which a switch on the type reaches with the fitting pair.
 * Nothing is kept between calls: time, snapshots and calendar come from the caller, while the date
 * texts follow ICU's defaults.
 */
#include "stores/AutoSnapshotRules.h"

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "common/ISODate.h"
#include "core/DisplayFormats.h"

namespace brennix {

namespace {

enum class DateText { mediumDateMediumTime, mediumDateShortTime, weekPattern, monthPattern };

struct AutoSnapshotKind {
    AutoSnapshotType type;
    std::string_view label;
    DateText dateText;
    std::string_view notes;
};

// A new type needs a row here, because kindOf dereferences its search result. The labels leave
// their parenthesis open; autoSnapshotName closes it after the date.
constexpr std::array<AutoSnapshotKind, 5> kKinds{{
    {AutoSnapshotType::onStart, "Start (", DateText::mediumDateMediumTime,
     "Automatically created on VM start"},
    {AutoSnapshotType::daily, "Daily (", DateText::mediumDateShortTime,
     "Automatically created (daily)"},
    {AutoSnapshotType::weekly, "Weekly (", DateText::weekPattern, "Automatically created (weekly)"},
    {AutoSnapshotType::monthly, "Monthly (", DateText::monthPattern,
     "Automatically created (monthly)"},
    {AutoSnapshotType::onShutdown, "Shutdown (", DateText::mediumDateMediumTime,
     "Automatically created on VM shutdown"},
}};

const AutoSnapshotKind& kindOf(AutoSnapshotType type) {
    return *std::find_if(kKinds.begin(), kKinds.end(),
                         [type](const AutoSnapshotKind& kind) { return kind.type == type; });
}

// ICU counts milliseconds since 1970 as a double. Rounding down rather than toward zero keeps
// order across the epoch: half a millisecond before it becomes -1, not 0.
UDate icuDate(std::chrono::system_clock::time_point date) {
    return static_cast<UDate>(
        std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

// The date with an LDML pattern in the default locale and time zone.
std::string formatWithPattern(std::chrono::system_clock::time_point date, const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8(pattern),
                                    icu::Locale::getDefault(), status);
    // Without locale data there is no formatter; the stored form is still readable.
    if (U_FAILURE(status)) return common::formatISODate(date);
    icu::UnicodeString text;
    formatter.format(icuDate(date), text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::string dateText(DateText kind, std::chrono::system_clock::time_point date) {
    switch (kind) {
        case DateText::mediumDateMediumTime:
            return formatMediumDateMediumTime(date);
        case DateText::mediumDateShortTime:
            return formatMediumDateShortTime(date);
        case DateText::weekPattern:
            // The quoted W is a literal letter, the bare one the week of the month. With weeks
            // from Sunday, 11 March 2026 gives "Mar W2 2026" in English.
            return formatWithPattern(date, "MMM 'W'W yyyy");
        case DateText::monthPattern:
            return formatWithPattern(date, "MMM yyyy");
    }
    return {};
}

}  // namespace

std::string_view autoSnapshotNotes(AutoSnapshotType type) { return kindOf(type).notes; }

std::string autoSnapshotName(AutoSnapshotType type, std::string_view prefix,
                             std::chrono::system_clock::time_point now) {
    const AutoSnapshotKind& kind = kindOf(type);
    // Prefix "Auto" with a monthly type in March 2026 gives "Auto Monthly (Mar 2026)" in English.
    // An empty prefix still leaves the leading blank.
    return std::string(prefix) + " " + std::string(kind.label) + dateText(kind.dateText, now) + ")";
}

std::unique_ptr<icu::Calendar> makeCurrentCalendar() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status) || !calendar) {
        // Without locale data: the Gregorian calendar in the default zone.
        status = U_ZERO_ERROR;
        // The status had to be reset first, since ICU calls do nothing when handed a failing code.
        calendar = std::make_unique<icu::GregorianCalendar>(status);
    }
    return calendar;
}

bool hasAutoSnapshotInPeriod(std::chrono::system_clock::time_point now,
                             const std::vector<Snapshot>& snapshots, const icu::Calendar& calendar,
                             UCalendarDateFields first, UCalendarDateFields second) {
    // Reading fields means setting the time, so the work is done on a copy that keeps the caller's
    // zone and week rules. One copy serves every date, as the fields are taken out before the next
    // is set.
    const std::unique_ptr<icu::Calendar> working(calendar.clone());
    const auto fieldsOf = [&working, first, second](std::chrono::system_clock::time_point date) {
        UErrorCode status = U_ZERO_ERROR;
        working->setTime(icuDate(date), status);
        const std::array<int32_t, 2> fields{working->get(first, status),
                                            working->get(second, status)};
        return fields;
    };
    const auto current = fieldsOf(now);
    // A snapshot whose stored date is no date is in no period.
    return std::any_of(snapshots.begin(), snapshots.end(), [&](const Snapshot& snapshot) {
        const auto date = snapshot.date.instant();
        return date && fieldsOf(*date) == current;
    });
}

bool hasAutoSnapshotSameDay(std::chrono::system_clock::time_point now,
                            const std::vector<Snapshot>& snapshots, const icu::Calendar& calendar) {
    // The year keeps day 70 of 2025 apart from day 70 of 2026, both 11 March.
    return hasAutoSnapshotInPeriod(now, snapshots, calendar, UCAL_DAY_OF_YEAR, UCAL_EXTENDED_YEAR);
}

bool hasAutoSnapshotSameWeek(std::chrono::system_clock::time_point now,
                             const std::vector<Snapshot>& snapshots,
                             const icu::Calendar& calendar) {
    // The year must be the one the week belongs to: 30 December 2025 and 2 January 2026 share week
    // 1 of 2026, which the plain year would split.
    return hasAutoSnapshotInPeriod(now, snapshots, calendar, UCAL_WEEK_OF_YEAR, UCAL_YEAR_WOY);
}

bool hasAutoSnapshotSameMonth(std::chrono::system_clock::time_point now,
                              const std::vector<Snapshot>& snapshots,
                              const icu::Calendar& calendar) {
    return hasAutoSnapshotInPeriod(now, snapshots, calendar, UCAL_MONTH, UCAL_YEAR);
}

// Snapshots are not filtered by type, so a daily one in the list also satisfies the weekly test;
// the caller chooses which count.
bool hasAutoSnapshotForPeriodOf(AutoSnapshotType type, std::chrono::system_clock::time_point now,
                                const std::vector<Snapshot>& snapshots,
                                const icu::Calendar& calendar) {
    switch (type) {
        case AutoSnapshotType::daily:
            return hasAutoSnapshotSameDay(now, snapshots, calendar);
        case AutoSnapshotType::weekly:
            return hasAutoSnapshotSameWeek(now, snapshots, calendar);
        case AutoSnapshotType::monthly:
            return hasAutoSnapshotSameMonth(now, snapshots, calendar);
        case AutoSnapshotType::onStart:
        case AutoSnapshotType::onShutdown:
            return false;
    }
    return false;
}

std::optional<Snapshot> autoSnapshotToRetire(const std::vector<Snapshot>& automaticSnapshots,
                                             std::int64_t maxSnapshots) {
    const auto count = static_cast<std::int64_t>(automaticSnapshots.size());
    // With a limit of 5, four snapshots retire none and five already retire one. A limit of 0 or
    // less retires one from any list with a readable date.
    if (count == 0 || count < maxSnapshots) return std::nullopt;
    // A snapshot whose age cannot be read is never taken for the oldest.
    std::optional<Snapshot> oldest;
    for (const Snapshot& snapshot : automaticSnapshots) {
        const auto date = snapshot.date.instant();
        // Only dated snapshots are stored in oldest, so its date can be dereferenced. The strict
        // comparison keeps the earlier entry on a tie.
        if (date && (!oldest || *date < *oldest->date.instant())) oldest = snapshot;
    }
    return oldest;
}

}  // namespace brennix
