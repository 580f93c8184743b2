#pragma once

#include <unicode/regex.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/UUID.h"

namespace brennix {

// The current local date and time as "2024-05-01 at 14.03.59": 24-hour time with dots, so it
// can be part of a file name (screenshots, recordings).
std::string captureTimestampString();

// The text lower-cased with ICU's root-locale mapping (the same on every host locale).
std::string lowercasedText(std::string_view text);

// The MD5 digest of the text's bytes as 32 lower-case hexadecimal characters.
std::string md5Hex(std::string_view text);

// The identifier whose 16 bytes are the MD5 digest of the text's bytes, in digest order; the
// version and variant bits are those of the digest. The same text always gives the same
// identifier.
common::UUID md5UUID(std::string_view text);

// How a regular expression matches.
struct RegularExpressionOptions {
    bool caseInsensitive = false;
    bool allowCommentsAndWhitespace = false;
    // The pattern is literal text.
    bool ignoreMetacharacters = false;
    bool dotMatchesLineSeparators = false;
    // "^" and "$" match at the start and end of every line.
    bool anchorsMatchLines = false;
    // Only "\n" ends a line.
    bool useUnixLineSeparators = false;
    bool useUnicodeWordBoundaries = false;

    bool operator==(const RegularExpressionOptions&) const = default;
};

// A pattern that ICU refused; the message is ICU's error name, for example
// "U_REGEX_MISSING_CLOSE_BRACKET".
class RegularExpressionError : public std::runtime_error {
public:
    RegularExpressionError(const std::string& message, UErrorCode code)
        : std::runtime_error(message), code_(code) {}
    UErrorCode code() const { return code_; }

private:
    UErrorCode code_;
};

// An ICU regular expression over a UTF-8 pattern; throws RegularExpressionError when the
// pattern does not compile.
std::unique_ptr<icu::RegexPattern> makeRegularExpression(std::string_view pattern,
                                                         RegularExpressionOptions options = {});

// The number for a new item named like the given ones ("Disk 4" after "Disk 1" and "Disk 3"):
// one past the largest number that ends a name, or 1 when none does. Only the ASCII digits at
// the very end count ("Disk 007" counts as 7, "Disk 12a" as none); a number too large for
// 64 bits to hold it and its successor is skipped. Gaps are never reused.
std::int64_t nextTrailingNumber(const std::vector<std::string>& names);

}  // namespace brennix
