/*
 * Small text helpers that lean on the C library for time, on common/ for digests and on ICU for
 * patterns and case mapping. They keep no state between calls; text goes to ICU as UTF-16 and
 * comes back as UTF-8.
 */
#include "core/TextUtilities.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "common/Digest.h"

namespace brennix {

std::string captureTimestampString() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // The reentrant form fills the caller's `local`, where `localtime` would share one buffer
    // between threads.
    localtime_r(&now, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d at %H.%M.%S", &local);
    return std::string(text, length);
}

std::string md5Hex(std::string_view text) { return common::md5Hex(text); }

common::UUID md5UUID(std::string_view text) { return common::UUID(common::md5(text)); }

std::unique_ptr<icu::RegexPattern> makeRegularExpression(std::string_view pattern,
                                                         RegularExpressionOptions options) {
    // Each option adds its own ICU flag, so options combine freely; with none set the pattern
    // compiles with ICU's defaults.
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.allowCommentsAndWhitespace) flags |= UREGEX_COMMENTS;
    if (options.ignoreMetacharacters) flags |= UREGEX_LITERAL;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
    if (options.useUnixLineSeparators) flags |= UREGEX_UNIX_LINES;
    if (options.useUnicodeWordBoundaries) flags |= UREGEX_UWORD;

    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    UParseError where{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> expression(
        icu::RegexPattern::compile(source, flags, where, status));
    // ICU reports through `status` and does not throw, so the failure becomes an exception here,
    // before a useless pattern can be returned.
    if (U_FAILURE(status)) {
        throw RegularExpressionError(u_errorName(status), status);
    }
    return expression;
}

std::string lowercasedText(std::string_view text) {
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    return lower;
}

std::int64_t nextTrailingNumber(const std::vector<std::string>& names) {
    // One below the type's maximum, so that `largest + 1` at the end cannot overflow.
    constexpr auto kLargestUsable = std::numeric_limits<std::int64_t>::max() - 1;
    std::int64_t largest = 0;
    bool found = false;
    for (const auto& name : names) {
        std::size_t start = name.size();
        while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
        if (start == name.size()) continue;

        std::int64_t value = 0;
        bool fits = true;
        for (std::size_t i = start; i < name.size(); ++i) {
            const int digit = name[i] - '0';
            // Tests before multiplying, so `value * 10 + digit` stays within the limit:
            // 9223372036854775806 still fits, while a last digit of 7 makes the name skipped.
            if (value > (kLargestUsable - digit) / 10) {
                fits = false;
                break;
            }
            value = value * 10 + digit;
        }
        if (!fits) continue;
        if (!found || value > largest) largest = value;
        found = true;
    }
    return found ? largest + 1 : 1;
}

}  // namespace brennix
