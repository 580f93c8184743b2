/*
 * Table-driven harness for JSON decoding tests. Rows are built by reads() and fails(), and
 * runDecodeCases() feeds each row's text to a decoder the caller supplies. Whether `check` is set
 * decides the branch: the record is inspected, or the key path of the error is compared. A clock
 * window taken around the decode lets checks recognise dates that fell back to the current time.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.h"
#include "common/ISODate.h"
#include "model/DecodingError.h"

namespace brennix::testing {

// One row of a decoding table: a JSON text that either reads (then `check` looks at the
// record) or fails with a DecodingError whose key path is `errorPath`.
template <class T>
struct DecodeCase {
    std::string name;
    std::string json;
    std::function<void(const T&, const ClockWindow&)> check;
    std::string errorPath;
};

template <class T>
DecodeCase<T> reads(std::string name, std::string json,
                    std::function<void(const T&, const ClockWindow&)> check) {
    return {std::move(name), std::move(json), std::move(check), {}};
}

template <class T>
DecodeCase<T> fails(std::string name, std::string json, std::string errorPath) {
    // The null `check` is what marks the row as a failing one; `errorPath` itself may be empty.
    return {std::move(name), std::move(json), nullptr, std::move(errorPath)};
}

// Runs every row through `decode` (text to record).
template <class T, class Decode>
void runDecodeCases(const std::vector<DecodeCase<T>>& cases, Decode decode) {
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name + ": " + row.json);
        ClockWindow window;
        window.before = std::chrono::system_clock::now();
        if (row.check) {
            // An exception of another type is not caught in either branch and ends the whole test,
            // leaving later rows unrun.
            try {
                const T record = decode(row.json);
                // Taken before the check, so the window spans the decode alone.
                window.after = std::chrono::system_clock::now();
                row.check(record, window);
            } catch (const DecodingError& error) {
                ADD_FAILURE() << "unexpected error: " << error.what();
            }
        } else {
            try {
                decode(row.json);
                ADD_FAILURE() << "read although it should fail at \"" << row.errorPath << "\"";
            } catch (const DecodingError& error) {
                EXPECT_EQ(error.keyPath(), row.errorPath) << error.what();
            }
        }
    }
}

inline std::chrono::system_clock::time_point date(std::string_view text) {
    // Dereferenced unchecked, so pass only texts known to parse.
    return *common::parseISODate(text);
}

inline constexpr std::string_view kIdA = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
inline constexpr std::string_view kIdB = "11111111-2222-4333-8444-555555555555";
inline constexpr std::string_view kIdC = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";

}  // namespace brennix::testing
