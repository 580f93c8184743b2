#include "cli/utils/OutputFormatter.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "cli/utils/JSONCells.h"
#include "cli/utils/SystemICU.h"
#include "common/ISODate.h"

namespace zelk {

// ---- Text measures -------------------------------------------------------------------------

namespace {

std::string blanks(std::size_t count) { return std::string(count, ' '); }

// One code point of a UTF-8 text as ICU's conversion reads it: a well-formed sequence, or the
// longest start of one that is cut short (a single byte when even its first byte cannot start
// one), which stands for one U+FFFD.
struct UTF8Step {
    std::size_t bytes;
    bool wellFormed;

    std::size_t utf16Units() const { return wellFormed && bytes == 4 ? 2 : 1; }
};

UTF8Step utf8Step(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {1, true};
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else {
        return {1, false};
    }
    std::size_t taken = 1;
    while (taken < length && at + taken < text.size()) {
        const auto next = static_cast<unsigned char>(text[at + taken]);
        if (next < (taken == 1 ? low : 0x80) || next > (taken == 1 ? high : 0xBF)) break;
        ++taken;
    }
    return {taken, taken == length};
}

void appendStep(std::string& converted, std::string_view text, std::size_t at, UTF8Step step) {
    if (step.wellFormed) {
        converted.append(text.substr(at, step.bytes));
    } else {
        converted += "\uFFFD";
    }
}

// `text` converted to UTF-16 and back (ill-formed parts become U+FFFD) and cut to `width` UTF-16
// units; a cut that would split a surrogate pair leaves the pair out and puts a blank in its
// place. `units` is the length of the whole converted text.
struct UTF16Prefix {
    std::string text;
    std::size_t units = 0;
};

UTF16Prefix utf16Prefix(std::string_view text, std::size_t width) {
    UTF16Prefix prefix;
    bool cut = false;
    for (std::size_t at = 0; at < text.size();) {
        const UTF8Step step = utf8Step(text, at);
        if (!cut && prefix.units + step.utf16Units() > width) {
            if (prefix.units < width) prefix.text += ' ';
            cut = true;
        }
        if (!cut) appendStep(prefix.text, text, at, step);
        prefix.units += step.utf16Units();
        at += step.bytes;
    }
    return prefix;
}

// The first `limit` code points of `text` as converted, and the number of code points in all.
struct CodePointPrefix {
    std::string text;
    std::size_t count = 0;
};

CodePointPrefix codePointPrefix(std::string_view text, std::size_t limit) {
    CodePointPrefix prefix;
    for (std::size_t at = 0; at < text.size(); ++prefix.count) {
        const UTF8Step step = utf8Step(text, at);
        if (prefix.count < limit) appendStep(prefix.text, text, at, step);
        at += step.bytes;
    }
    return prefix;
}

}  // namespace

std::size_t utf16Length(std::string_view text) { return utf16Prefix(text, 0).units; }

std::string fitColumn(std::string_view text, std::size_t width) {
    const UTF16Prefix prefix = utf16Prefix(text, width);
    if (prefix.units <= width) return prefix.text + blanks(width - prefix.units);
    return prefix.text;
}

std::string fitColumnWithGap(std::string_view text, std::size_t width) {
    if (width == 0) return "";
    const UTF16Prefix prefix = utf16Prefix(text, width - 1);
    if (prefix.units < width) return prefix.text + blanks(width - prefix.units);
    return prefix.text + ' ';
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
// no break iterator, whose creation loads ICU and its break rules.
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

// The character break iterator of the root locale, one per thread; nullptr without ICU or its
// break rules.
UBreakIterator* characterBreaks(const SystemICU& icu) {
    struct Close {
        void operator()(UBreakIterator* iterator) const { systemICU()->closeBreaks(iterator); }
    };
    thread_local const std::unique_ptr<UBreakIterator, Close> iterator([&icu] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* opened = icu.openBreaks(UBRK_CHARACTER, "", nullptr, 0, &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }());
    return iterator.get();
}

// The break iterator over `text`, or nullptr (then code points stand for characters).
UBreakIterator* characterBreaksOver(const std::u16string& text) {
    const SystemICU* icu = systemICU();
    if (icu == nullptr) return nullptr;
    UBreakIterator* iterator = characterBreaks(*icu);
    if (iterator == nullptr) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    icu->setBreakText(iterator, text.data(), static_cast<std::int32_t>(text.size()), &status);
    return U_SUCCESS(status) ? iterator : nullptr;
}

}  // namespace

std::size_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    if (const auto plain = plainPrefix(text, text.size())) return plain->characters;
    const SystemICU* icu = systemICU();
    const std::u16string unicode = icu != nullptr ? icuUTF16(*icu, text) : std::u16string();
    UBreakIterator* iterator = characterBreaksOver(unicode);
    if (iterator == nullptr) return codePointPrefix(text, 0).count;
    std::size_t count = 0;
    icu->firstBreak(iterator);
    while (icu->nextBreak(iterator) != UBRK_DONE) ++count;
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
    const SystemICU* icu = systemICU();
    const std::u16string unicode = icu != nullptr ? icuUTF16(*icu, text) : std::u16string();
    UBreakIterator* iterator = characterBreaksOver(unicode);
    if (iterator == nullptr) return codePointPrefix(text, width).text;
    std::int32_t end = icu->firstBreak(iterator);
    for (std::size_t i = 0; i < width; ++i) end = icu->nextBreak(iterator);
    return icuUTF8(*icu, std::u16string_view(unicode).substr(0, static_cast<std::size_t>(end)));
}

// ---- Dates ---------------------------------------------------------------------------------

namespace {

struct CloseDateFormat {
    void operator()(UDateFormat* formatter) const { systemICU()->closeDateFormat(formatter); }
};
using DateFormat = std::unique_ptr<UDateFormat, CloseDateFormat>;

// Formats with `open`'s formatter in the default locale and time zone. Without ICU or its locale
// data there is no formatter; the stored form is still readable.
template <typename Open>
std::string formatDateWith(std::chrono::system_clock::time_point date, Open open) {
    const SystemICU* icu = systemICU();
    if (icu == nullptr) return brennix::common::formatISODate(date);
    UErrorCode status = U_ZERO_ERROR;
    const DateFormat formatter(open(*icu, status));
    if (U_FAILURE(status) || !formatter) return brennix::common::formatISODate(date);
    const auto when = static_cast<UDate>(
        std::chrono::floor<std::chrono::milliseconds>(date.time_since_epoch()).count());
    std::u16string text(64, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const std::int32_t length =
            icu->formatDate(formatter.get(), when, text.data(),
                            static_cast<std::int32_t>(text.size()), nullptr, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            text.resize(static_cast<std::size_t>(length));
            continue;
        }
        text.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
        break;
    }
    return icuUTF8(*icu, text);
}

}  // namespace

std::string formatMediumDateShortTime(std::chrono::system_clock::time_point date) {
    return formatDateWith(date, [](const SystemICU& icu, UErrorCode& status) {
        return icu.openDateFormat(UDAT_SHORT, UDAT_MEDIUM, nullptr, nullptr, -1, nullptr, -1,
                                  &status);
    });
}

std::string formatLocalTimestamp(std::chrono::system_clock::time_point date) {
    return formatDateWith(date, [](const SystemICU& icu, UErrorCode& status) {
        static constexpr std::u16string_view kPattern = u"yyyy-MM-dd HH:mm:ss";
        return icu.openDateFormat(UDAT_PATTERN, UDAT_PATTERN, nullptr, nullptr, -1, kPattern.data(),
                                  static_cast<std::int32_t>(kPattern.size()), &status);
    });
}

std::string listDateCell(const nlohmann::json& item, std::string_view key) {
    const auto text = jsonText(item, key);
    if (!text) return "";
    // Text that is no date is the server's words for a stored date it could not read.
    const auto date = brennix::common::parseISODate(*text);
    if (!date) return *text;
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
             return fitColumn(integerCell(item, "hostPort", 0), 12) +
                    fitColumn(integerCell(item, "guestPort", 0), 12) + textCell(item, "protocol");
         }},
    };
    printFixedTable(items, kColumns, " rule(s)", output);
    // Why a rule is not bound on the host, one line each under the table, whose columns stay
    // the same for scripts.
    for (const nlohmann::json& item : items) {
        if (const auto problem = jsonText(item, "problem")) {
            output.line(textCell(item, "name") + ": " + *problem);
        }
    }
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
