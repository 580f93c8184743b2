#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brennix {

// Which entries a list window shows.
enum class FilterType { all, favorites, recents };
// How a list window shows its entries.
enum class ViewType { list, grid };

std::string_view rawValue(FilterType filter);
std::string_view rawValue(ViewType view);
// None for a text that names no case.
std::optional<FilterType> filterTypeFromRaw(std::string_view raw);
std::optional<ViewType> viewTypeFromRaw(std::string_view raw);

}  // namespace brennix
