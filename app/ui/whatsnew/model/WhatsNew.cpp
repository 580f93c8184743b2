/*
 * Parses release notes in a small Markdown subset and extracts the first section as a version, a
 * date and a list of items. The text is first checked as UTF-8, then split into lines; the first
 * header line is cut into its parts, and the lines below it feed a collector that builds one item
 * at a time. Parsing works on views into the caller's text, and the results are copied into
 * strings, so an entry outlives its input.
 */
#include "ui/whatsnew/model/WhatsNew.h"

#include <array>
#include <cstdint>

namespace brennix {

namespace {

constexpr std::string_view kHeaderMarker = "## ";
constexpr std::string_view kItemMarker = "- **";
constexpr std::string_view kTitleEnd = "**";
// An en dash with a space on each side, so a plain hyphen inside the version or date does not
// split the header.
constexpr std::string_view kHeaderSeparator = " \u2013 ";

// The tab and the Unicode space separators (general category Zs), as UTF-8.
constexpr std::array<std::string_view, 18> kBlanks = {
    "\t",     " ",      "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004",
    "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000",
};

// Besides broken sequences, this refuses overlong forms, surrogates and values above U+10FFFF.
// Empty text is valid.
bool isValidUTF8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t length = 0;
        uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off at the end cannot
        // read past the text.
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. The
        // bytes C0 80 decode to 0, which is below 0x80, so they are refused as overlong.
        static constexpr std::array<uint32_t, 5> kSmallest = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < kSmallest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Gives one part more than there are separators, empty parts included: "a\n\nb" gives "a", "" and
// "b". There is always at least one part. The separator must not be empty, or the search would
// never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t found = text.find(separator, start);
        if (found == std::string_view::npos) break;
        parts.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Holds at most one open item; a set title_ marks it as open. Opening the next item or taking the
// result closes the current one.
class ItemCollector {
public:
    void open(std::string_view title) {
        close();
        title_ = std::string(title);
        details_.clear();
    }

    void addLine(std::string_view line) {
        // Lines between the header and the first item belong to no item and are dropped.
        if (!title_) return;
        const std::string_view trimmed = trimWhatsNewText(line);
        // Leaving out blank lines keeps the join from producing double spaces.
        if (!trimmed.empty()) details_.emplace_back(trimmed);
    }

    void close() {
        if (!title_) return;
        std::string joined;
        for (size_t i = 0; i < details_.size(); ++i) {
            if (i > 0) joined += ' ';
            joined += details_[i];
        }
        items_.push_back(WhatsNewItem{*title_, std::string(trimWhatsNewText(joined))});
        title_.reset();
    }

    std::vector<WhatsNewItem> take() {
        // The last item has no successor to close it, so it would be lost without this.
        close();
        return std::move(items_);
    }

private:
    std::optional<std::string> title_;
    std::vector<std::string> details_;
    std::vector<WhatsNewItem> items_;
};

}  // namespace

std::string_view trimWhatsNewText(std::string_view text) {
    // Blanks can be mixed in any order, so passes repeat until one removes nothing. With " \t x"
    // the first pass strips a space, the second the tab and the next space, and the third finds
    // nothing. Text made only of blanks ends up empty.
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        for (const auto blank : kBlanks) {
            if (text.starts_with(blank)) {
                text.remove_prefix(blank.size());
                changed = true;
            }
            if (text.ends_with(blank)) {
                text.remove_suffix(blank.size());
                changed = true;
            }
        }
    }
    return text;
}

std::optional<WhatsNewEntry> parseWhatsNewEntry(std::string_view text) {
    if (!isValidUTF8(text)) return std::nullopt;
    const auto lines = split(text, "\n");

    // The marker must start the line and end in a space, so "### " headings do not count as
    // sections.
    size_t header = 0;
    while (header < lines.size() && !lines[header].starts_with(kHeaderMarker)) ++header;
    if (header == lines.size()) return std::nullopt;

    const auto parts = split(lines[header].substr(kHeaderMarker.size()), kHeaderSeparator);
    // Only the first two parts are used; anything after a second separator is ignored.
    if (parts.size() < 2) return std::nullopt;

    ItemCollector collector;
    for (size_t i = header + 1; i < lines.size() && !lines[i].starts_with(kHeaderMarker); ++i) {
        const std::string_view line = lines[i];
        if (line.starts_with(kItemMarker)) {
            std::string_view title = line.substr(kItemMarker.size());
            // Text after the closing marker is dropped: "- **Faster start** now" gives "Faster
            // start". Without a closing marker the rest of the line is the title.
            if (const size_t end = title.find(kTitleEnd); end != std::string_view::npos) {
                title = title.substr(0, end);
            }
            collector.open(title);
        } else {
            collector.addLine(line);
        }
    }

    auto items = collector.take();
    if (items.empty()) return std::nullopt;
    return WhatsNewEntry{std::string(trimWhatsNewText(parts[0])),
                         std::string(trimWhatsNewText(parts[1])), std::move(items)};
}

}  // namespace brennix
