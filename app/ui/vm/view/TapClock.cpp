/*
 * Implements the tap clock with the steady clock and one single-shot timer, so at most one call
 * waits and a new one replaces it.
 */
#include "ui/vm/view/TapClock.h"

#include <QTimer>

namespace brennix {

namespace {

class SteadyTapClock : public TapClock {
public:
    SteadyTapClock() {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // Moved to a local first: the call may itself use cancel() or callAfter(), which
            // overwrite due_ while it would still be running.
            auto due = std::move(due_);
            due_ = nullptr;
            if (due) due();
        });
    }

    std::chrono::milliseconds now() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
    }

    void callAfter(std::chrono::milliseconds wait, std::function<void()> due) override {
        due_ = std::move(due);
        timer_.start(static_cast<int>(wait.count()));
    }

    void cancel() override {
        timer_.stop();
        due_ = nullptr;
    }

private:
    QTimer timer_;
    std::function<void()> due_;
};

}  // namespace

std::shared_ptr<TapClock> makeSteadyTapClock() { return std::make_shared<SteadyTapClock>(); }

}  // namespace brennix
