#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ScopedToken.h"

class QObject;

namespace brennix {

// A delayed task on the main thread: runs `task` after `delay` unless `context` is gone by then.
// The windows use QTimer::singleShot; tests fire the tasks themselves.
using DelayScheduler = std::function<void(std::chrono::milliseconds delay, QObject* context,
                                          std::function<void()> task)>;
DelayScheduler timerScheduler();

// The texts and colours of the access tokens window, computed from a token and the moment
// "now".
namespace tokentexts {

using TimePoint = std::chrono::system_clock::time_point;

enum class Tone { red, green, orange, secondary };

// The status dot and badge colour: red once expired (whatever the activity), green while
// active, else secondary.
Tone statusTone(const ScopedToken& token, TimePoint now);
// "Disabled", "Expired" or "Active".
std::string statusWord(const ScopedToken& token, TimePoint now);

bool coversAllMachines(const std::vector<std::string>& vmNames);
// "All VMs" with "*"; else the first two names joined by ", " and " +N" for the rest.
std::string machineSummary(const std::vector<std::string>& vmNames);
// Every name, in order, joined by ", "; "All VMs" with "*".
std::string machineList(const std::vector<std::string>& vmNames);
// The token's machines the library does not list, in token order; none for "*".
std::vector<std::string> missingMachines(const std::vector<std::string>& vmNames,
                                         const std::vector<std::string>& libraryNames);
// "2 VMs in this token no longer exist: a, b"; empty without missing machines.
std::string missingMachineWarning(const std::vector<std::string>& missing);

std::string scopeName(ScopedToken::Scope scope);
std::string scopeDescription(ScopedToken::Scope scope);

struct ExpiryNote {
    std::string text;
    Tone tone;
};
// Whole days from now to the expiry, truncated.
long long daysRemaining(TimePoint expiresAt, TimePoint now);
// "Expired" (red), "Expires today" or "N days remaining" (orange up to 7 days, else secondary).
ExpiryNote expiryNote(TimePoint expiresAt, TimePoint now);

// "1 token", "0 tokens", "12 tokens".
std::string tokenCount(std::size_t count);

// "5 minutes ago" / "in 2 days": the largest of year, month, week, day, hour, minute and second
// whose count is at least 1, in the ICU locale `locale` ("en_US").
std::string relativeTime(TimePoint date, TimePoint now, const std::string& locale);

// The label rule of the forms: trimmed as every name is (common::trimmedWhiteSpace).
QString trimmedLabel(const QString& label);

// `now` plus 30 calendar days at the same time of day, in the local calendar.
TimePoint defaultTokenExpiry(TimePoint now);

}  // namespace tokentexts
}  // namespace brennix
