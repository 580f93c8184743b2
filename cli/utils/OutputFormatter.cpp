#include "cli/utils/OutputFormatter.h"

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <memory>
#include <optional>

#include "cli/utils/JSONCells.h"
#include "common/ISODate.h"

namespace zelk {

// ---- Text measures -------------------------------------------------------------------------

namespace {

icu::UnicodeString toUnicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string result;
    text.toUTF8String(result);
    return result;
}

std::string blanks(std::size_t count) { return std::string(count, ' '); }

// Cuts to `width` UTF-16 units, dropping a high surrogate whose partner would be cut off and
// putting a blank in its place.
std::string cutUTF16(const icu::UnicodeString& text, std::size_t width) {
    auto units = static_cast<std::int32_t>(width);
    bool splitPair = false;
    if (units > 0 && units < text.length() && U16_IS_LEAD(text.charAt(units - 1)) &&
        U16_IS_TRAIL(text.charAt(units))) {
        --units;
        splitPair = true;
    }
    std::string cut = toUTF8(text.tempSubString(0, units));
    if (splitPair) cut += ' ';
    return cut;
}

}  // namespace

std::size_t utf16Length(std::string_view text) {
    return static_cast<std::size_t>(toUnicode(text).length());
}

std::string fitColumn(std::string_view text, std::size_t width) {
    const icu::UnicodeString unicode = toUnicode(text);
    const auto length = static_cast<std::size_t>(unicode.length());
    if (length <= width) return toUTF8(unicode) + blanks(width - length);
    return cutUTF16(unicode, width);
}

std::string fitColumnWithGap(std::string_view text, std::size_t width) {
    const icu::UnicodeString unicode = toUnicode(text);
    const auto length = static_cast<std::size_t>(unicode.length());
    if (length < width) return toUTF8(unicode) + blanks(width - length);
    if (width == 0) return "";
    return cutUTF16(unicode, width - 1) + ' ';
}

namespace {

// Byte length of the code point at `text[at]` when it is a user-perceived character of its own
// whatever stands next to it in a text made only of such code points: ASCII except the carriage
// return (CR LF is one character), and the circles of the machine states. 0 for anything else.
std::size_t plainCharacterLength(std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) return byte == '\r' ? 0 : 1;
    const std::string_view rest = text.substr(at, 3);
    return rest == "\u25CB" || rest == "\u25CF" || rest == "\u25D0" ? 3 : 0;
}

// The byte offset after the first `limit` characters of `text` and the number of characters up
// to there, when `text` is made only of plain characters; nothing otherwise. Such a text needs
// no break iterator, whose creation loads the break rules.
struct PlainPrefix {
    std::size_t characters = 0;
    std::size_t bytes = 0;
};

std::optional<PlainPrefix> plainPrefix(std::string_view text, std::size_t limit) {
    PlainPrefix prefix;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = plainCharacterLength(text, at);
        if (length == 0) return std::nullopt;
        at += length;
        if (prefix.characters < limit) {
            ++prefix.characters;
            prefix.bytes = at;
        }
    }
    return prefix;
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    if (const auto plain = plainPrefix(text, text.size())) return plain->characters;
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString unicode = toUnicode(text);
    if (!iterator) return static_cast<std::size_t>(unicode.countChar32());
    iterator->setText(unicode);
    std::size_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string padGraphemes(std::string_view text, std::size_t width) {
    const std::size_t length = graphemeCount(text);
    std::string padded(text);
    if (length < width) padded += blanks(width - length);
    return padded;
}

std::string fitGraphemes(std::string_view text, std::size_t width) {
    const std::size_t length = graphemeCount(text);
    if (length <= width) return std::string(text) + blanks(width - length);
    if (const auto plain = plainPrefix(text, width)) return std::string(text.substr(0, plain->bytes));
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const icu::UnicodeString unicode = toUnicode(text);
    std::int32_t end = 0;
    if (iterator) {
        iterator->setText(unicode);
        end = iterator->first();
        for (std::size_t i = 0; i < width; ++i) end = iterator->next();
    } else {
        end = unicode.moveIndex32(0, static_cast<std::int32_t>(width));
    }
    return toUTF8(unicode.tempSubString(0, end));
}

// ---- Dates ---------------------------------------------------------------------------------

namespace {

UDate toUDate(std::chrono::system_clock::time_point date) {
    return static_cast<UDate>(
        std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count());
}

std::string formatWith(icu::DateFormat* formatter, std::chrono::system_clock::time_point date) {
    // Without locale data ICU makes no formatter; the stored form is still readable.
    if (formatter == nullptr) return brennix::common::formatISODate(date);
    icu::UnicodeString text;
    formatter->format(toUDate(date), text);
    return toUTF8(text);
}

}  // namespace

std::string formatMediumDateShortTime(std::chrono::system_clock::time_point date) {
    const std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale::getDefault()));
    return formatWith(formatter.get(), date);
}

std::string formatLocalTimestamp(std::chrono::system_clock::time_point date) {
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString(u"yyyy-MM-dd HH:mm:ss"), icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) formatter.reset();
    return formatWith(formatter.get(), date);
}

std::string listDateCell(const nlohmann::json& item, std::string_view key) {
    const auto text = jsonText(item, key);
    if (!text) return "";
    const auto date = brennix::common::parseISODate(*text);
    if (!date) return "";
    return formatMediumDateShortTime(*date);
}

// ---- Fixed-column list tables ----------------------------------------------------------------

namespace {

std::string textCell(const nlohmann::json& item, std::string_view key,
                     std::string_view fallback = "") {
    return jsonText(item, key).value_or(std::string(fallback));
}

std::string integerCell(const nlohmann::json& item, std::string_view key, std::int64_t fallback) {
    return std::to_string(jsonWholeNumber(item, key).value_or(fallback));
}

// One column of a fixed-column table: its title, width and how a cell is made. The last column
// of a table has no width and is never fitted.
struct Column {
    std::string_view title;
    std::size_t width;
    std::string (*cell)(const nlohmann::json& item);
};

template <std::size_t N>
void printFixedTable(const nlohmann::json::array_t& items, const Column (&columns)[N],
                     std::string_view countText, Output& output) {
    std::string header;
    for (std::size_t index = 0; index + 1 < N; ++index) {
        header += fitColumn(columns[index].title, columns[index].width);
    }
    header += columns[N - 1].title;
    output.line(header);

    for (const nlohmann::json& item : items) {
        std::string row;
        for (std::size_t index = 0; index + 1 < N; ++index) {
            row += fitColumn(columns[index].cell(item), columns[index].width);
        }
        row += columns[N - 1].cell(item);
        output.line(row);
    }
    output.line(fmt::format("{}{}", items.size(), countText));
}

}  // namespace

void formatCheckpointList(const nlohmann::json::array_t& items, Output& output) {
    static constexpr Column kColumns[] = {
        {"NAME", 24, [](const nlohmann::json& item) { return textCell(item, "name"); }},
        {"DATE", 24, [](const nlohmann::json& item) { return listDateCell(item, "date"); }},
        {"FAV", 5,
         [](const nlohmann::json& item) {
             return std::string(jsonText(item, "favorite") == "Yes" ? "★" : "");
         }},
        {"NOTES", 0, [](const nlohmann::json& item) { return textCell(item, "notes"); }},
    };
    printFixedTable(items, kColumns, " checkpoint(s)", output);
}

void formatDiskList(const nlohmann::json::array_t& items, Output& output) {
    static constexpr Column kColumns[] = {
        {"NAME", 14, [](const nlohmann::json& item) { return textCell(item, "name"); }},
        {"UUID", 38, [](const nlohmann::json& item) { return textCell(item, "id"); }},
        {"SIZE", 8,
         [](const nlohmann::json& item) { return integerCell(item, "size", 0) + " GB"; }},
        {"TYPE", 10, [](const nlohmann::json& item) { return textCell(item, "type"); }},
        {"INTERFACE", 0, [](const nlohmann::json& item) { return textCell(item, "interface"); }},
    };
    printFixedTable(items, kColumns, " disk(s)", output);
}

void formatNetworkList(const nlohmann::json::array_t& items, Output& output) {
    static constexpr Column kColumns[] = {
        {"NAME", 14, [](const nlohmann::json& item) { return textCell(item, "name"); }},
        {"UUID", 38, [](const nlohmann::json& item) { return textCell(item, "id"); }},
        {"TYPE", 20, [](const nlohmann::json& item) { return textCell(item, "type"); }},
        {"MAC", 20, [](const nlohmann::json& item) { return textCell(item, "macAddress"); }},
        {"IP ADDRESS", 0,
         [](const nlohmann::json& item) {
             std::string cell = textCell(item, "ipAddress");
             const nlohmann::json* rules = jsonMember(item, "portForwardingRules");
             if (rules != nullptr && rules->is_array() && !rules->empty()) {
                 bool allObjects = true;
                 for (const auto& rule : *rules) allObjects = allObjects && rule.is_object();
                 if (allObjects) cell += fmt::format(" ({} rule(s))", rules->size());
             }
             return cell;
         }},
    };
    printFixedTable(items, kColumns, " adapter(s)", output);
}

void formatPFList(const nlohmann::json::array_t& items, Output& output) {
    // The three port columns share one fixed title text, so the cells are fitted by hand.
    static constexpr Column kColumns[] = {
        {"NAME", 16, [](const nlohmann::json& item) { return textCell(item, "name"); }},
        {"UUID", 38, [](const nlohmann::json& item) { return textCell(item, "id"); }},
        {"HOST PORT   GUEST PORT  PROTOCOL", 0,
         [](const nlohmann::json& item) {
             std::string cell = fitColumn(integerCell(item, "hostPort", 0), 12) +
                                fitColumn(integerCell(item, "guestPort", 0), 12) +
                                textCell(item, "protocol");
             // Why the rule is not bound on the host, when it is not.
             if (const auto problem = item.find("problem");
                 problem != item.end() && problem->is_string()) {
                 cell += "  (" + problem->get<std::string>() + ")";
             }
             return cell;
         }},
    };
    printFixedTable(items, kColumns, " rule(s)", output);
}

void formatCDList(const nlohmann::json::array_t& items, Output& output) {
    static constexpr Column kColumns[] = {
        {"NAME", 14, [](const nlohmann::json& item) { return textCell(item, "name"); }},
        {"UUID", 38, [](const nlohmann::json& item) { return textCell(item, "id"); }},
        {"INTERFACE  PATH", 0,
         [](const nlohmann::json& item) {
             std::string path = textCell(item, "path");
             if (path.empty()) path = "(empty)";
             return fitColumn(textCell(item, "interface", "USB"), 11) + path;
         }},
    };
    printFixedTable(items, kColumns, " CD/DVD drive(s)", output);
}

void formatSerialList(const nlohmann::json::array_t& items, Output& output) {
    static constexpr Column kColumns[] = {
        {"NAME", 16, [](const nlohmann::json& item) { return textCell(item, "name"); }},
        {"UUID", 38, [](const nlohmann::json& item) { return textCell(item, "id"); }},
        {"MODE", 10, [](const nlohmann::json& item) { return textCell(item, "mode"); }},
        {"THEME", 16, [](const nlohmann::json& item) { return textCell(item, "theme"); }},
        {"FILE", 0, [](const nlohmann::json& item) { return textCell(item, "file"); }},
    };
    printFixedTable(items, kColumns, " serial port(s)", output);
}

void formatNBDList(const nlohmann::json::array_t& items, Output& output) {
    static constexpr Column kColumns[] = {
        {"NAME", 28, [](const nlohmann::json& item) { return textCell(item, "name"); }},
        {"UUID", 38, [](const nlohmann::json& item) { return textCell(item, "id"); }},
        {"URL", 40, [](const nlohmann::json& item) { return textCell(item, "url"); }},
        {"INTERFACE", 10, [](const nlohmann::json& item) { return textCell(item, "interface"); }},
        {"R/O", 8,
         [](const nlohmann::json& item) {
             return std::string(jsonFlag(item, "readOnly") == true ? "true" : "false");
         }},
        {"SYNC MODE", 10, [](const nlohmann::json& item) { return textCell(item, "syncMode"); }},
        {"TIMEOUT", 0, [](const nlohmann::json& item) { return integerCell(item, "timeout", 5); }},
    };
    printFixedTable(items, kColumns, " NBD device(s)", output);
}

void formatLinkedCloneList(const nlohmann::json::array_t& items, Output& output) {
    static constexpr Column kColumns[] = {
        {"NAME", 24, [](const nlohmann::json& item) { return textCell(item, "name"); }},
        {"CREATED", 0,
         [](const nlohmann::json& item) { return listDateCell(item, "createdDate"); }},
    };
    printFixedTable(items, kColumns, " linked clone(s)", output);
}

}  // namespace zelk
