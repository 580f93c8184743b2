#pragma once

#include <atomic>
#include <chrono>

namespace brennix {

// The time source of access control. Sessions, pending enrolments, one-time codes and token
// expiry all read "now" from one of these, so that tests can put the time exactly on a
// boundary. Implementations are safe to call from any thread.
class AccessClock {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    virtual ~AccessClock() = default;
    virtual TimePoint now() const = 0;

    // The system's wall clock; lives as long as the process.
    static const AccessClock& system();
};

class SystemAccessClock final : public AccessClock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};

inline const AccessClock& AccessClock::system() {
    static const SystemAccessClock clock;
    return clock;
}

// A clock that stands still until it is set or advanced.
class ManualAccessClock final : public AccessClock {
public:
    explicit ManualAccessClock(TimePoint start = {}) : now_(start) {}

    TimePoint now() const override { return now_.load(); }
    void set(TimePoint time) { now_.store(time); }
    void advance(std::chrono::system_clock::duration duration) {
        TimePoint expected = now_.load();
        while (!now_.compare_exchange_weak(expected, expected + duration)) {
        }
    }

private:
    std::atomic<TimePoint> now_;
};

}  // namespace brennix
