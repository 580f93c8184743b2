/*
 * Pairs each sort order of the machine list with the text that stands for it in the settings.
 */
#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// Sort order of the machine list.
enum class SortOption { nameAscending, nameDescending, dateNewest, dateOldest, lastUsed };

template <>
struct EnumTexts<SortOption> {
    static constexpr std::string_view kName = "SortOption";
    // A changed text no longer matches values already stored; a new case needs a row and a larger
    // array size.
    static constexpr std::array<EnumCase<SortOption>, 5> kCases{{
        {SortOption::nameAscending, "nameAscending"},
        {SortOption::nameDescending, "nameDescending"},
        {SortOption::dateNewest, "dateNewest"},
        {SortOption::dateOldest, "dateOldest"},
        {SortOption::lastUsed, "lastUsed"},
    }};
};

}  // namespace brennix
