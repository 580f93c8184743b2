#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace brennix {

// The clock a machine view tells a key's tap from its hold by: the time now, and one call once a
// wait has passed. The program's runs on the steady clock and a timer of the main thread's event
// loop; a test gives the view one it moves on itself.
class TapClock {
public:
    virtual ~TapClock() = default;

    virtual std::chrono::milliseconds now() const = 0;
    // Calls `due` on the main thread once `wait` has passed, instead of any call still waiting.
    virtual void callAfter(std::chrono::milliseconds wait, std::function<void()> due) = 0;
    // The waiting call, if any, is not made.
    virtual void cancel() = 0;
};

std::shared_ptr<TapClock> makeSteadyTapClock();

}  // namespace brennix
