#pragma once

#include <QLocale>
#include <optional>
#include <string>
#include <vector>

#include "core/SortOptionBasic.h"
#include "ui/components/model/NameOrder.h"

namespace brennix {

// The list engine's traits for records known by their name that carry a date, a favourite flag,
// a tag colour and a group (snapshots, templates): names compare case-insensitively in the
// locale's collation, the search matches names case-insensitively, and the four basic orders
// sort by name or date.
template <typename Record>
class BasicListTraits {
public:
    using Entry = Record;
    using Order = SortOptionBasic;

    explicit BasicListTraits(std::vector<std::string> recentNames,
                             const QLocale& locale = QLocale())
        : recents_(std::move(recentNames)), names_(locale) {}

    std::string key(const Entry& entry) const { return entry.name; }
    bool isFavorite(const Entry& entry) const { return entry.favorite; }
    std::optional<std::string> tagColor(const Entry& entry) const { return entry.tagColor; }
    std::optional<std::string> group(const Entry& entry) const { return entry.group; }
    std::vector<std::string> recents() const { return recents_; }
    bool matches(const Entry& entry, const std::string& search) const {
        return NameOrder::matches(entry.name, search);
    }
    bool less(SortOptionBasic order, const Entry& a, const Entry& b) const {
        switch (order) {
            case SortOptionBasic::nameAscending:
                return names_.compare(a.name, b.name) < 0;
            case SortOptionBasic::nameDescending:
                return names_.compare(a.name, b.name) > 0;
            // A date that is not readable sorts as older than any.
            case SortOptionBasic::dateNewest:
                return a.date.instant() > b.date.instant();
            case SortOptionBasic::dateOldest:
                return a.date.instant() < b.date.instant();
        }
        return false;
    }

private:
    std::vector<std::string> recents_;
    NameOrder names_;
};

}  // namespace brennix
