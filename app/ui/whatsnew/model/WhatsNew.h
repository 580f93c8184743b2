#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// One highlight of a release: its title and an optional description.
struct WhatsNewItem {
    std::string title;
    std::string detail;

    bool operator==(const WhatsNewItem&) const = default;
};

// The newest release section of the release notes.
struct WhatsNewEntry {
    std::string version;
    std::string date;
    // In file order; never empty in a parsed entry.
    std::vector<WhatsNewItem> items;

    bool operator==(const WhatsNewEntry&) const = default;
};

// Reads the first "## version – date" section of release-notes text. Items open with "- **title**"
// in the first column; the lines below an item, trimmed and joined with single spaces, are its
// detail. Carriage returns stay part of the lines. Gives nothing for text that is not UTF-8, has
// no section header, a header without " – ", or a section without items.
std::optional<WhatsNewEntry> parseWhatsNewEntry(std::string_view text);

// Removes spaces and tabs (the tab and every Unicode space separator) at both ends of UTF-8 text;
// line feeds and carriage returns stay.
std::string_view trimWhatsNewText(std::string_view text);

}  // namespace brennix
