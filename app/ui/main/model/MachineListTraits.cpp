/*
 * Gathers the values the machine list is sorted and filtered by, then compares entries under a
 * chosen order. All reading from the library and the bundles happens while the entries are loaded,
 * so a comparison touches nothing but the entries. Dates that cannot be had become the earliest
 * time point, which places them with the oldest.
 */
#include "ui/main/model/MachineListTraits.h"

#include <QString>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "library/BrennixManager.h"
#include "model/Stats.h"

namespace brennix {

std::chrono::system_clock::time_point lastUsedDate(const std::filesystem::path& bundle) {
    const auto text = common::readStoredFile(bundle / "stats.json", common::kLogFileReadLimit);
    if (!text) return std::chrono::system_clock::time_point::min();
    // Caught here so that a statistics file that does not decode costs its machine only the date
    // and does not stop the loading of the list.
    try {
        return Stats::fromJSONText(*text).lastStartedAt.value_or(
            std::chrono::system_clock::time_point::min());
    } catch (const std::exception&) {
        return std::chrono::system_clock::time_point::min();
    }
}

std::vector<MachineListEntry> loadMachineListEntries(BrennixManager& library,
                                                     const std::vector<std::string>& names) {
    std::vector<MachineListEntry> entries;
    entries.reserve(names.size());
    // Stays in scope for the whole loop, so that it covers each configRead below.
    const BrennixManager::ShowingWithoutWaiting showing;
    for (const auto& name : names) {
        MachineListEntry entry;
        entry.name = name;
        if (const auto config = library.configRead(name, true)) {
            entry.favorite = config->favorite;
            if (config->tagColor) entry.tagColor = std::string(*config->tagColor);
            if (config->group) entry.group = std::string(*config->group);
            // A date that is not readable sorts as the oldest, as an unreadable configuration.
            entry.created = config->date.instant().value_or(entry.created);
        } else {
            entry.unreadable = config.message();
        }
        // Read apart from the configuration, so an unreadable machine can still have its last
        // start.
        if (const auto bundle = library.bundleURL(name)) entry.lastUsed = lastUsedDate(*bundle);
        entries.push_back(std::move(entry));
    }
    return entries;
}

MachineListTraits::MachineListTraits(std::vector<std::string> recentNames, const QLocale& locale)
    : recents_(std::move(recentNames)), names_(locale) {}

// The comparisons are strict, as sorting needs: equal entries give false both ways round. Entries
// with the earliest time point come last under dateNewest and lastUsed, and first under
// dateOldest.
bool MachineListTraits::less(SortOption order, const Entry& a, const Entry& b) const {
    switch (order) {
        case SortOption::nameAscending:
            return names_.compare(a.name, b.name) < 0;
        case SortOption::nameDescending:
            return names_.compare(a.name, b.name) > 0;
        case SortOption::dateNewest:
            return a.created > b.created;
        case SortOption::dateOldest:
            return a.created < b.created;
        case SortOption::lastUsed:
            return a.lastUsed > b.lastUsed;
    }
    return false;
}

}  // namespace brennix
