#include "cli/utils/SystemICU.h"

#include <dlfcn.h>

namespace zelk {

namespace {

// ICU's headers rename every function after the library's major version (ubrk_open becomes
// ubrk_open_72); the names looked up are those of the headers zelk was built with.
#define ZELK_ICU_QUOTE(text) #text
#define ZELK_ICU_NAME(function) ZELK_ICU_QUOTE(function)

constexpr const char* kICULibrary = "libicui18n.so." ZELK_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);

template <typename Function>
bool lookUp(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Opens the internationalisation library (which brings the common library and the data along)
// and looks every function up; the library stays open for the life of the process.
const SystemICU* loadSystemICU() {
    void* library = dlopen(kICULibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static SystemICU functions{};
    const bool found = lookUp(library, ZELK_ICU_NAME(u_strFromUTF8WithSub), functions.fromUTF8) &&
                       lookUp(library, ZELK_ICU_NAME(u_strToUTF8WithSub), functions.toUTF8) &&
                       lookUp(library, ZELK_ICU_NAME(u_strToUpper), functions.toUpper) &&
                       lookUp(library, ZELK_ICU_NAME(ubrk_open), functions.openBreaks) &&
                       lookUp(library, ZELK_ICU_NAME(ubrk_setText), functions.setBreakText) &&
                       lookUp(library, ZELK_ICU_NAME(ubrk_first), functions.firstBreak) &&
                       lookUp(library, ZELK_ICU_NAME(ubrk_next), functions.nextBreak) &&
                       lookUp(library, ZELK_ICU_NAME(ubrk_close), functions.closeBreaks) &&
                       lookUp(library, ZELK_ICU_NAME(udat_open), functions.openDateFormat) &&
                       lookUp(library, ZELK_ICU_NAME(udat_format), functions.formatDate) &&
                       lookUp(library, ZELK_ICU_NAME(udat_close), functions.closeDateFormat);
    return found ? &functions : nullptr;
}

#undef ZELK_ICU_NAME
#undef ZELK_ICU_QUOTE

}  // namespace

const SystemICU* systemICU() {
    static const SystemICU* const functions = loadSystemICU();
    return functions;
}

std::u16string icuUTF16(const SystemICU& icu, std::string_view text) {
    // Every byte gives at most one UTF-16 unit.
    std::u16string converted(text.size(), u'\0');
    std::int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.fromUTF8(converted.data(), static_cast<std::int32_t>(converted.size()), &length,
                 text.data(), static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
    converted.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return converted;
}

std::string icuUTF8(const SystemICU& icu, std::u16string_view text) {
    // Every UTF-16 unit gives at most three bytes.
    std::string converted(text.size() * 3, '\0');
    std::int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    icu.toUTF8(converted.data(), static_cast<std::int32_t>(converted.size()), &length, text.data(),
               static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
    converted.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
    return converted;
}

}  // namespace zelk
