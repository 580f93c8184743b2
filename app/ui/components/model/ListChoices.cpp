/*
 * Translates the filter and view choices to and from their raw texts. One table per enum serves
 * both directions through two shared lookup templates, so a text that rawValue gives for a listed
 * case reads back as that case. A new case needs a row in its table.
 */
#include "ui/components/model/ListChoices.h"

#include <array>
#include <utility>

namespace brennix {

namespace {

constexpr std::array<std::pair<FilterType, std::string_view>, 3> kFilterTypes{{
    {FilterType::all, "all"},
    {FilterType::favorites, "favorites"},
    {FilterType::recents, "recents"},
}};

constexpr std::array<std::pair<ViewType, std::string_view>, 2> kViewTypes{{
    {ViewType::list, "list"},
    {ViewType::grid, "grid"},
}};

template <typename Enum, std::size_t N>
std::string_view rawOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [entry, raw] : table) {
        if (entry == value) return raw;
    }
    // Reached only by a value that has no row in the table.
    return {};
}

template <typename Enum, std::size_t N>
std::optional<Enum> caseOf(const std::array<std::pair<Enum, std::string_view>, N>& table,
                           std::string_view raw) {
    for (const auto& [entry, text] : table) {
        // The match is exact and case-sensitive: "grid" is found, "Grid" is not.
        if (text == raw) return entry;
    }
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(FilterType filter) { return rawOf(kFilterTypes, filter); }
std::string_view rawValue(ViewType view) { return rawOf(kViewTypes, view); }
std::optional<FilterType> filterTypeFromRaw(std::string_view raw) {
    return caseOf(kFilterTypes, raw);
}
std::optional<ViewType> viewTypeFromRaw(std::string_view raw) { return caseOf(kViewTypes, raw); }

}  // namespace brennix
