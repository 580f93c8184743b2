#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace brennix::test {

// Whether `actual` is `expected`, byte for byte. For texts too long to print: a failure tells
// the sizes and the first offset where they part, with a few escaped bytes of each from there,
// not the whole texts.
//     EXPECT_TRUE(sameBytes(guestReads(big.size()), big));
[[nodiscard]] inline ::testing::AssertionResult sameBytes(std::string_view actual,
                                                         std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto parted = static_cast<std::size_t>(
        std::mismatch(actual.begin(), actual.begin() + std::min(actual.size(), expected.size()),
                      expected.begin())
            .first -
        actual.begin());
    constexpr std::size_t kShown = 40;
    const auto excerpt = [&](std::string_view text) {
        std::string shown;
        for (const char c : text.substr(parted, kShown)) {
            if (c == '\n') {
                shown += "\\n";
            } else if (static_cast<unsigned char>(c) < 0x20) {
                shown += "\\x" + std::string(1, "0123456789ABCDEF"[(c >> 4) & 0xF]) +
                         "0123456789ABCDEF"[c & 0xF];
            } else {
                shown += c;
            }
        }
        if (text.size() > parted + kShown) shown += "…";
        return "\"" + shown + "\"";
    };
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " were expected; they part at byte "
           << parted << ": " << excerpt(actual) << " instead of " << excerpt(expected);
}

}  // namespace brennix::test
