#pragma once

#include <unicode/ubrk.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <string>
#include <string_view>

namespace zelk {

// The few functions of the system's ICU that zelk calls: character breaks of texts beyond the
// plain ones, dates in the user's locale, and case mapping beyond ASCII. The shared libraries are
// opened on the first call only, so that a command which meets none of these starts without
// mapping ICU's code and data.
struct SystemICU {
    decltype(&u_strFromUTF8WithSub) fromUTF8;
    decltype(&u_strToUTF8WithSub) toUTF8;
    decltype(&u_strToUpper) toUpper;
    decltype(&ubrk_open) openBreaks;
    decltype(&ubrk_setText) setBreakText;
    decltype(&ubrk_first) firstBreak;
    decltype(&ubrk_next) nextBreak;
    decltype(&ubrk_close) closeBreaks;
    decltype(&udat_open) openDateFormat;
    decltype(&udat_format) formatDate;
    decltype(&udat_close) closeDateFormat;
};

// The functions, or nullptr when the libraries of the ICU version zelk was built with (or one of
// the functions) cannot be found; the callers then fall back as ICU without data would.
const SystemICU* systemICU();

// UTF-8 to UTF-16 and back as ICU converts them: each ill-formed part becomes U+FFFD.
std::u16string icuUTF16(const SystemICU& icu, std::string_view text);
std::string icuUTF8(const SystemICU& icu, std::u16string_view text);

}  // namespace zelk
