/*
 * Turns a token's data and a given moment into the words and tones the tokens window shows. The
 * functions keep no state and take "now" as a parameter, so one redraw can use the same moment
 * throughout and a test can choose it. Machine texts all go through coversAllMachines() first,
 * because a "*" anywhere in the list outweighs the names beside it. The default DelayScheduler,
 * built on QTimer, is made here too.
 */
#include "ui/tokens/model/TokenTexts.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "common/Counted.h"
#include "common/UTF8.h"

namespace brennix {

DelayScheduler timerScheduler() {
    return [](std::chrono::milliseconds delay, QObject* context, std::function<void()> task) {
        QTimer::singleShot(delay, context, std::move(task));
    };
}

namespace tokentexts {

Tone statusTone(const ScopedToken& token, TimePoint now) {
    if (token.isExpired(now)) return Tone::red;
    return token.isActive ? Tone::green : Tone::secondary;
}

std::string statusWord(const ScopedToken& token, TimePoint now) {
    return std::string(token.status(now));
}

bool coversAllMachines(const std::vector<std::string>& vmNames) {
    for (const auto& name : vmNames) {
        if (name == "*") return true;
    }
    return false;
}

// For a, b, c and d this gives "a, b +2": two names are written out and the rest, 4 - 2, are
// counted.
std::string machineSummary(const std::vector<std::string>& vmNames) {
    if (coversAllMachines(vmNames)) return "All VMs";
    std::string text;
    for (std::size_t i = 0; i < vmNames.size() && i < 2; ++i) {
        if (i > 0) text += ", ";
        text += vmNames[i];
    }
    if (vmNames.size() >= 3) text += " +" + std::to_string(vmNames.size() - 2);
    return text;
}

std::string machineList(const std::vector<std::string>& vmNames) {
    if (coversAllMachines(vmNames)) return "All VMs";
    std::string text;
    for (const auto& name : vmNames) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// Compares whole names exactly, case included. A name listed twice in the token is reported twice.
std::vector<std::string> missingMachines(const std::vector<std::string>& vmNames,
                                         const std::vector<std::string>& libraryNames) {
    std::vector<std::string> missing;
    if (coversAllMachines(vmNames)) return missing;
    for (const auto& name : vmNames) {
        bool known = false;
        for (const auto& libraryName : libraryNames) known = known || libraryName == name;
        if (!known) missing.push_back(name);
    }
    return missing;
}

std::string missingMachineWarning(const std::vector<std::string>& missing) {
    if (missing.empty()) return {};
    std::string text = common::counted(missing.size(), "VM") +
                       (missing.size() == 1 ? " in this token no longer exists: "
                                            : " in this token no longer exist: ");
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) text += ", ";
        text += missing[i];
    }
    return text;
}

std::string scopeName(ScopedToken::Scope scope) {
    return scope == ScopedToken::Scope::admin ? "Admin" : "Operator";
}

std::string scopeDescription(ScopedToken::Scope scope) {
    return scope == ScopedToken::Scope::admin
               ? "Full access: control VMs and edit configuration, disks, networks, and snapshots."
               : "Start, stop, pause, and restart VMs. Cannot edit configuration.";
}

// Integer division drops the started day: 47 hours are 169200 seconds and give 1. It rounds
// towards zero, so a moment up to a day in the past also gives 0; expiryNote() therefore tests for
// expiry first.
long long daysRemaining(TimePoint expiresAt, TimePoint now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expiresAt - now).count();
    return seconds / 86400;
}

ExpiryNote expiryNote(TimePoint expiresAt, TimePoint now) {
    // At the exact moment of expiry the note is not yet "Expired".
    if (now > expiresAt) return {"Expired", Tone::red};
    const long long days = daysRemaining(expiresAt, now);
    // Based on the truncated count: 7 days and 23 hours still give 7 and orange, 8 full days give
    // secondary.
    const Tone tone = days > 7 ? Tone::secondary : Tone::orange;
    if (days < 1) return {"Expires today", tone};
    return {common::counted(days, "day") + " remaining", tone};
}

std::string tokenCount(std::size_t count) { return common::counted(count, "token"); }

std::string relativeTime(TimePoint date, TimePoint now, const std::string& locale) {
    const long long seconds =
        std::chrono::duration_cast<std::chrono::seconds>(date - now).count();
    const long long magnitude = seconds < 0 ? -seconds : seconds;
    struct Unit {
        long long seconds;
        URelativeDateTimeUnit unit;
    };
    // Must stay ordered from largest to smallest, because the loop takes the first unit that fits.
    // Months count as 30 days and years as 365, so 360 days read as 12 months.
    static constexpr Unit kUnits[] = {
        {365LL * 86400, UDAT_REL_UNIT_YEAR}, {30LL * 86400, UDAT_REL_UNIT_MONTH},
        {7LL * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
        {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
    };
    double count = double(magnitude);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& candidate : kUnits) {
        if (magnitude >= candidate.seconds) {
            // Whole units only: 90 seconds become 1 minute. Below 60 seconds no unit matches and
            // the count stays in seconds.
            count = double(magnitude / candidate.seconds);
            unit = candidate.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    // Qt names its C locale "C", which ICU knows only as the root locale: that one has no plural
    // rules and says "1 minutes ago". The C locale's language is American English.
    const bool cLocale = locale == "C" || locale == "POSIX";
    icu::RelativeDateTimeFormatter formatter(icu::Locale(cLocale ? "en_US_POSIX" : locale.c_str()),
                                             nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE,
                                             status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    // The sign carries the direction: negative is the past ("5 minutes ago"), zero and above the
    // future. formatNumeric keeps the number where format could say "yesterday".
    formatter.formatNumeric(seconds < 0 ? -count : count, unit, text, status);
    if (U_FAILURE(status)) return {};
    std::string result;
    text.toUTF8String(result);
    return result;
}

QString trimmedLabel(const QString& label) {
    return QString::fromStdString(common::trimmedWhiteSpace(label.toStdString()));
}

TimePoint defaultTokenExpiry(TimePoint now) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // Adding days to a local date keeps the clock time across a daylight saving change, so the
    // span may be an hour more or less than 720 hours. Parts of a millisecond are dropped.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds).addDays(30);
    if (!local.isValid()) return now;
    return TimePoint(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

}  // namespace tokentexts
}  // namespace brennix
