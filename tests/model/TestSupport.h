#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "model/StoredDate.h"

namespace brennix::testing {

// The span of wall-clock time in which a test read something that falls back to "now".
struct ClockWindow {
    std::chrono::system_clock::time_point before;
    std::chrono::system_clock::time_point after;

    bool contains(std::chrono::system_clock::time_point date) const {
        return date >= before && date <= after;
    }
    // A stored date that holds an instant in the window.
    bool contains(const StoredDate& date) const {
        return date.instant() && contains(*date.instant());
    }
};

// A stored date that is no date: no instant, and kept as `stored` to be written back.
inline void expectKeptAsStored(const StoredDate& date, const nlohmann::json& stored) {
    EXPECT_EQ(date.instant(), std::nullopt) << stored.dump();
    EXPECT_EQ(date.stored(), stored);
}

// Pins the time zone (to a zone that is not UTC, so that UTC output is proven) and the
// locale for tests that format dates.
class PinnedClockTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
};

}  // namespace brennix::testing
