/*
 * Pairs each sort order of the template and snapshot lists with its text in the settings.
 */
#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// Sort order of the template and snapshot lists.
enum class SortOptionBasic { nameAscending, nameDescending, dateNewest, dateOldest };

template <>
struct EnumTexts<SortOptionBasic> {
    static constexpr std::string_view kName = "SortOptionBasic";
    // The two lists share these texts, so changing one affects the stored choice of both; the
    // array size must match the rows.
    static constexpr std::array<EnumCase<SortOptionBasic>, 4> kCases{{
        {SortOptionBasic::nameAscending, "nameAscending"},
        {SortOptionBasic::nameDescending, "nameDescending"},
        {SortOptionBasic::dateNewest, "dateNewest"},
        {SortOptionBasic::dateOldest, "dateOldest"},
    }};
};

}  // namespace brennix
