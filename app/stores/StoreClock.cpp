/*
 * Formats a time point as local date text through ICU, with a fixed pattern and locale.
 */
#include "stores/StoreClock.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include "common/ISODate.h"

namespace brennix {

std::string localDateTimeText(std::chrono::system_clock::time_point date) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString("yyyy-MM-dd HH:mm:ss"),
                                    icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return common::formatISODate(date);
    icu::UnicodeString text;
    // UDate counts milliseconds since 1970, so finer ticks are floored first: 0.4 ms before 1970
    // becomes -1, not 0.
    formatter.format(
        static_cast<UDate>(
            std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count()),
        text);
    std::string result;
    text.toUTF8String(result);
    return result;
}

}  // namespace brennix
