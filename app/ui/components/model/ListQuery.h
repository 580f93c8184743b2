#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/components/model/ListChoices.h"

namespace brennix {

// One section of a list: a group's entries by key. The entries without a group form the last
// section, id "" and name "Default".
struct ListSection {
    std::string id;
    std::string name;
    std::vector<std::string> keys;
    bool operator==(const ListSection&) const = default;
};

// What a list window asks of its entries.
struct ListQueryOptions {
    FilterType filter = FilterType::all;
    // Only entries with this tag colour.
    std::optional<std::string> tagColor;
    // Only entries that match; empty keeps every entry.
    std::string search;
    // The window's "favorites" and "tagColors" settings: those entries come first.
    bool favoritesFirst = true;
    bool tagsFirst = true;
    bool grouped = false;
};

// The one list engine of the list windows: filter, tag colour, search, a stable sort with
// favourites and tagged entries first, then optional sections by group. `Traits` describe an
// entry type:
//   using Entry = ...; using Order = ...;
//   std::string key(const Entry&) const;           bool isFavorite(const Entry&) const;
//   std::optional<std::string> tagColor(const Entry&) const;
//   std::optional<std::string> group(const Entry&) const;
//   std::vector<std::string> recents() const;      (keys, most recent first)
//   bool matches(const Entry&, const std::string& search) const;
//   bool less(Order, const Entry&, const Entry&) const;
// and optionally
//   bool unknown(const Entry&) const;  (the entry's record did not read)
// The recents filter keeps the recents' own order and ignores the sort. An entry whose record
// did not read is kept by the favourites and tag-colour filters: they cannot tell it does not
// match, and it says why where it is shown.
template <typename Traits>
std::vector<ListSection> queryList(const std::vector<typename Traits::Entry>& entries,
                                   const Traits& traits, const ListQueryOptions& options,
                                   typename Traits::Order order) {
    using Entry = typename Traits::Entry;
    const auto unknown = [&traits](const Entry& entry) {
        if constexpr (requires { traits.unknown(entry); }) {
            return traits.unknown(entry);
        } else {
            return false;
        }
    };
    std::vector<const Entry*> shown;
    if (options.filter == FilterType::recents) {
        for (const auto& key : traits.recents()) {
            const auto found = std::find_if(entries.begin(), entries.end(),
                                            [&](const Entry& e) { return traits.key(e) == key; });
            if (found != entries.end()) shown.push_back(&*found);
        }
    } else {
        for (const auto& entry : entries) {
            if (options.filter == FilterType::favorites && !traits.isFavorite(entry) &&
                !unknown(entry)) {
                continue;
            }
            shown.push_back(&entry);
        }
    }
    std::erase_if(shown, [&](const Entry* entry) {
        if (options.tagColor && traits.tagColor(*entry) != options.tagColor && !unknown(*entry)) {
            return true;
        }
        return !options.search.empty() && !traits.matches(*entry, options.search);
    });
    if (options.filter != FilterType::recents) {
        std::stable_sort(shown.begin(), shown.end(), [&](const Entry* a, const Entry* b) {
            if (options.favoritesFirst && traits.isFavorite(*a) != traits.isFavorite(*b)) {
                return traits.isFavorite(*a);
            }
            if (options.tagsFirst) {
                const auto tagA = traits.tagColor(*a);
                const auto tagB = traits.tagColor(*b);
                if (tagA.has_value() != tagB.has_value()) return tagA.has_value();
                if (tagA && *tagA != *tagB) return *tagA < *tagB;
            }
            return traits.less(order, *a, *b);
        });
    }

    if (!options.grouped) {
        ListSection all;
        for (const Entry* entry : shown) all.keys.push_back(traits.key(*entry));
        return {all};
    }
    // std::map orders the group names by code point; the ungrouped section goes last.
    std::map<std::string, ListSection> groups;
    ListSection ungrouped{"", "Default", {}};
    for (const Entry* entry : shown) {
        const auto group = traits.group(*entry);
        if (!group || group->empty()) {
            ungrouped.keys.push_back(traits.key(*entry));
            continue;
        }
        auto& section = groups[*group];
        section.id = *group;
        section.name = *group;
        section.keys.push_back(traits.key(*entry));
    }
    std::vector<ListSection> sections;
    for (auto& [name, section] : groups) sections.push_back(std::move(section));
    if (!ungrouped.keys.empty()) sections.push_back(std::move(ungrouped));
    return sections;
}

}  // namespace brennix
