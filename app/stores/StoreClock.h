#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace brennix {

// The stores' source of the current time: dates of new records, the time of reading of stored
// dates without one, the moments of the statistics and of the automatic snapshots. An empty
// clock is the system clock; tests pass a fixed one.
using StoreClock = std::function<std::chrono::system_clock::time_point()>;

inline std::chrono::system_clock::time_point currentTime(const StoreClock& clock) {
    return clock ? clock() : std::chrono::system_clock::now();
}

// The date as "2024-05-01 10:00:00" in the default time zone, with ASCII digits whatever the
// locale: the date part of the names the stores give records themselves.
std::string localDateTimeText(std::chrono::system_clock::time_point date);

}  // namespace brennix
