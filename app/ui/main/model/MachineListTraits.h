#pragma once

#include <QLocale>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/SortOption.h"
#include "ui/components/model/NameOrder.h"

namespace brennix {

class BrennixManager;

// What the machine list sorts and filters by, read once per pass so that every comparison of
// one sort sees the same values.
struct MachineListEntry {
    std::string name;
    // Why the configuration gave no value, when it did not. Such an entry is no favourite and
    // has no tag or group, so that the sort puts it after those that have one, and it was
    // created in the distant past; but no filter built from the configuration leaves it out.
    std::optional<std::string> unreadable;
    bool favorite = false;
    std::optional<std::string> tagColor;
    std::optional<std::string> group;
    std::chrono::system_clock::time_point created = std::chrono::system_clock::time_point::min();
    // When the machine was last started; the distant past when it never was.
    std::chrono::system_clock::time_point lastUsed = std::chrono::system_clock::time_point::min();

    bool operator==(const MachineListEntry&) const = default;
};

// The last start recorded in the bundle's "stats.json", read directly; the distant past when
// the file is missing or does not decode.
std::chrono::system_clock::time_point lastUsedDate(const std::filesystem::path& bundle);

// One entry per name, configurations loaded quietly through the library's cache.
std::vector<MachineListEntry> loadMachineListEntries(BrennixManager& library,
                                                     const std::vector<std::string>& names);

// The machine list for the shared list engine: names compare case-insensitively in the
// locale's collation, the search matches names case-insensitively.
class MachineListTraits {
public:
    using Entry = MachineListEntry;
    using Order = SortOption;

    explicit MachineListTraits(std::vector<std::string> recentNames,
                               const QLocale& locale = QLocale());

    std::string key(const Entry& entry) const { return entry.name; }
    bool isFavorite(const Entry& entry) const { return entry.favorite; }
    std::optional<std::string> tagColor(const Entry& entry) const { return entry.tagColor; }
    std::optional<std::string> group(const Entry& entry) const { return entry.group; }
    std::vector<std::string> recents() const { return recents_; }
    bool unknown(const Entry& entry) const { return entry.unreadable.has_value(); }
    bool matches(const Entry& entry, const std::string& search) const {
        return NameOrder::matches(entry.name, search);
    }
    bool less(SortOption order, const Entry& a, const Entry& b) const;

private:
    std::vector<std::string> recents_;
    NameOrder names_;
};

}  // namespace brennix
