#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace brennix::testing {

// The span of wall-clock time in which a test read something that falls back to "now".
struct ClockWindow {
    std::chrono::system_clock::time_point before;
    std::chrono::system_clock::time_point after;

    bool contains(std::chrono::system_clock::time_point date) const {
        return date >= before && date <= after;
    }
};

// Pins the time zone (to a zone that is not UTC, so that UTC output is proven) and the
// locale for tests that format dates.
class PinnedClockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
};

}  // namespace brennix::testing
