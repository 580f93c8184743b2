#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/virt/Machine.h"

namespace brennix::test {

// A machine delegate that records its calls ("guestDidStop", "didStopWithError <text>").
class RecordingMachineDelegate : public MachineDelegate {
public:
    void guestDidStop() override;
    void didStopWithError(const std::string& text) override;

    // The calls, once at least `count` arrived (or at the limit).
    std::vector<std::string> waitFor(std::size_t count, std::chrono::milliseconds limit);

private:
    void record(std::string call);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
};

}  // namespace brennix::test
