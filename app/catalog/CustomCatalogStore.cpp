/*
 * Keeps a user's own image entries as a JSON array in one file of a given folder. Each change
 * holds writeMutex_ while it loads the whole list, alters it in memory and writes it back, so
 * changes made through one store do not overwrite each other. If loading fails, the change is
 * refused and nothing is written, which keeps a file that cannot be understood from being replaced
 * by a shorter list. Helpers derive the file name and the alias by which entries are found.
 */
#include "catalog/CustomCatalogStore.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "catalog/CatalogHashing.h"
#include "catalog/ImageFiles.h"
#include "catalog/ImageURL.h"
#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "core/SharedInstance.h"
#include "core/TextUtilities.h"

namespace brennix {

namespace {

// Why the file cannot be read, in words; thrown by entryFromJSON.
class UnreadableEntry : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The text under `key` of entry `number` (from 1), which `shown` names to a person.
std::string entryText(const nlohmann::json& object, std::size_t number, const char* key,
                      const char* shown) {
    const std::string entry = "entry " + std::to_string(number);
    const auto found = object.find(key);
    if (found == object.end()) throw UnreadableEntry(entry + " has no " + shown);
    if (!found->is_string()) throw UnreadableEntry(entry + "'s " + shown + " is not text");
    return found->get<std::string>();
}

// Reads entry `number` (from 1); throws UnreadableEntry saying what is wrong with it.
CustomCatalogEntry entryFromJSON(const nlohmann::json& object, std::size_t number) {
    // Numbered from 1 for the messages, as a person would count the list.
    const std::string entry = "entry " + std::to_string(number);
    if (!object.is_object()) throw UnreadableEntry(entry + " is not an object");
    const auto id = common::UUID::parse(entryText(object, number, "id", "id"));
    if (!id) throw UnreadableEntry(entry + " has an invalid id");
    CustomCatalogEntry result;
    result.id = *id;
    result.name = entryText(object, number, "name", "name");
    result.url = entryText(object, number, "url", "URL");
    result.osType = entryText(object, number, "osType", "OS type");
    result.fileName = entryText(object, number, "fileName", "file name");
    // The one optional field: without it the entry keeps the default, but a value of another type
    // is still an error.
    if (const auto local = object.find("isLocalFile"); local != object.end()) {
        if (!local->is_boolean()) {
            throw UnreadableEntry(entry + "'s local-file mark is not true or false");
        }
        result.isLocalFile = local->get<bool>();
    }
    return result;
}

// The line of the byte at `offset` (from 1) of `text`.
std::size_t lineAt(const std::string& text, std::size_t offset) {
    const auto end = text.begin() + std::ptrdiff_t(std::min(offset, text.size()));
    return 1 + std::size_t(std::count(text.begin(), end, '\n'));
}

// The ordered type keeps the keys as written here; the plain json type would sort them. The keys
// must match those entryFromJSON reads.
nlohmann::ordered_json entryToJSON(const CustomCatalogEntry& entry) {
    return nlohmann::ordered_json{{"id", entry.id.toString()},  {"name", entry.name},
                                  {"url", entry.url},           {"osType", entry.osType},
                                  {"fileName", entry.fileName}, {"isLocalFile", entry.isLocalFile}};
}

// Joins the runs of letters, marks and digits with "_" and drops everything else: "My Linux 24.04"
// gives "my_linux_24_04". A name without such characters gives an empty stem, which the caller has
// to handle.
std::string nameStem(const std::string& name) {
    const icu::UnicodeString lower = icu::UnicodeString::fromUTF8(lowercasedText(name));
    std::string joined;
    std::string piece;
    // Closes the current run. An empty piece is skipped, so several separators in a row give one
    // "_" and none stands at either end.
    const auto flush = [&] {
        if (piece.empty()) return;
        if (!joined.empty()) joined += '_';
        joined += piece;
        piece.clear();
    };
    for (int32_t i = 0; i < lower.length();) {
        const UChar32 c = lower.char32At(i);
        // A character outside the basic plane takes two UTF-16 units, so the step depends on the
        // character; a fixed step of 1 would read its second half as a character of its own.
        i += U16_LENGTH(c);
        const int32_t mask = U_GET_GC_MASK(c);
        if ((mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) {
            // Appends to piece rather than replacing its content.
            icu::UnicodeString(c).toUTF8String(piece);
        } else {
            flush();
        }
    }
    // The last run has no separator after it to close it.
    flush();
    return joined;
}

}  // namespace

CustomCatalogStore& CustomCatalogStore::shared() {
    static SharedInstance<CustomCatalogStore> instance;
    return instance.get([] { return std::make_unique<CustomCatalogStore>(); });
}

// No file means an empty list without an error; anything unreadable sets loadError and gives no
// entries. It takes no lock itself, so the changing methods can call it with writeMutex_ held.
CustomCatalogLoad CustomCatalogStore::load(const std::filesystem::path& folder) const {
    const std::filesystem::path path = folder / kFileName;
    std::error_code error;
    // Looks at the link itself, so a symbolic link whose target is missing does not pass for an
    // absent file and goes on to the read.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return {};
    const common::FileRead read = common::readRegularFile(path, common::kRecordFileReadLimit);
    if (!read.content) {
        return {{}, "\"" + path.string() + "\" could not be read: " + read.failure};
    }
    const auto& text = read.content;
    // An empty file (one created by hand, or by a tool that truncated it) holds no entries.
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) return {};
    const std::string file = kFileName;
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(*text);
    } catch (const nlohmann::json::parse_error& failure) {
        // The parser counts bytes from 1 and lineAt from 0, hence the subtraction; a position of 0
        // is kept from wrapping around.
        return {{},
                file + " is not valid JSON (line " +
                    std::to_string(lineAt(*text, failure.byte == 0 ? 0 : failure.byte - 1)) + ")"};
    }
    if (!json.is_array()) return {{}, file + " does not hold a list of entries"};
    try {
        CustomCatalogLoad result;
        for (std::size_t i = 0; i < json.size(); ++i) {
            result.entries.push_back(entryFromJSON(json[i], i + 1));
        }
        return result;
    } catch (const UnreadableEntry& failure) {
        // One bad entry rejects the whole list. Returning the good ones would let the next save
        // drop the bad one from the file.
        return {{}, file + ": " + failure.what()};
    }
}

Outcome CustomCatalogStore::save(const std::vector<CustomCatalogEntry>& entries,
                                 const std::filesystem::path& folder) const {
    auto list = nlohmann::ordered_json::array();
    for (const auto& entry : entries) list.push_back(entryToJSON(entry));
    // Writes compact JSON on one line. Invalid UTF-8 in a field becomes the replacement character;
    // by default dump would throw.
    const std::string text =
        list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const Outcome written = common::writeFileAtomically(folder / kFileName, text, 0644);
    if (!written.success)
        return Outcome::failure("Failed to save the custom catalog: " + written.message);
    return Outcome::ok();
}

std::string CustomCatalogStore::refusalText(const std::string& loadError) {
    return "The custom catalog cannot be read: " + loadError + ". It was left unchanged.";
}

// Lets a caller learn beforehand whether a change would be refused, with the same text the change
// would give. The file may differ by the time of the change, which therefore checks again.
std::optional<std::string> CustomCatalogStore::changeRefusal(
    const std::filesystem::path& folder) const {
    const auto loaded = load(folder);
    if (loaded.loadError) return refusalText(*loaded.loadError);
    return std::nullopt;
}

// Appends without looking for duplicates; entryForFileOrAdd is the method that does.
Outcome CustomCatalogStore::addEntry(const CustomCatalogEntry& entry,
                                     const std::filesystem::path& folder) {
    const std::lock_guard guard(writeMutex_);
    auto loaded = load(folder);
    if (loaded.loadError) return Outcome::failure(refusalText(*loaded.loadError));
    loaded.entries.push_back(entry);
    return save(loaded.entries, folder);
}

// Gives the entry that already has this file name, or else the new one once it is saved; a string
// means failure. The lock spans search and save, so of two simultaneous calls for one file the
// second gets the first one's entry.
std::variant<CustomCatalogEntry, std::string> CustomCatalogStore::entryForFileOrAdd(
    const CustomCatalogEntry& entry, const std::filesystem::path& folder) {
    const std::lock_guard guard(writeMutex_);
    auto loaded = load(folder);
    if (loaded.loadError) return refusalText(*loaded.loadError);
    for (const auto& existing : loaded.entries) {
        if (existing.fileName == entry.fileName) return existing;
    }
    loaded.entries.push_back(entry);
    if (const Outcome saved = save(loaded.entries, folder); !saved.success) return saved.message;
    return entry;
}

// Removes every entry with the alias, since an alias covers only part of the id and two entries
// could share it, but returns just the first.
CustomCatalogRemoval CustomCatalogStore::removeByAlias(const std::string& alias,
                                                       const std::filesystem::path& folder) {
    const std::lock_guard guard(writeMutex_);
    auto loaded = load(folder);
    if (loaded.loadError) return {std::nullopt, refusalText(*loaded.loadError)};
    std::optional<CustomCatalogEntry> first;
    std::vector<CustomCatalogEntry> kept;
    for (const auto& entry : loaded.entries) {
        // Qualified because the parameter of the same name hides the method.
        if (CustomCatalogStore::alias(entry) == alias) {
            if (!first) first = entry;
        } else {
            kept.push_back(entry);
        }
    }
    // Neither an entry nor an error means that nothing matched; the file is not rewritten.
    if (!first) return {};
    if (const Outcome saved = save(kept, folder); !saved.success) {
        return {std::nullopt, saved.message};
    }
    return {first, std::nullopt};
}

// Removes one entry at most: the first in list order whose alias equals the query exactly or whose
// name equals it regardless of case. An earlier match by name therefore wins over a later one by
// alias.
CustomCatalogRemoval CustomCatalogStore::removeEntry(const std::string& query,
                                                     const std::filesystem::path& folder) {
    const std::lock_guard guard(writeMutex_);
    auto loaded = load(folder);
    if (loaded.loadError) return {std::nullopt, refusalText(*loaded.loadError)};
    const std::string lower = lowercasedText(query);
    for (auto it = loaded.entries.begin(); it != loaded.entries.end(); ++it) {
        if (alias(*it) != query && lowercasedText(it->name) != lower) continue;
        // Copied before the erase, which invalidates the iterator; the loop is left in either
        // case, so the iterator is not used again.
        const CustomCatalogEntry removed = *it;
        loaded.entries.erase(it);
        if (const Outcome saved = save(loaded.entries, folder); !saved.success) {
            return {std::nullopt, saved.message};
        }
        return {removed, std::nullopt};
    }
    return {};
}

// Prefers the last part of the URL when it is a valid image name. Otherwise the name is used: "My
// Linux 24.04" for "macOS" gives "my_linux_24_04.ipsw", and a name without letters or digits gives
// "custom.ipsw".
std::string CustomCatalogStore::deriveFileName(const std::string& url, const std::string& name,
                                               const std::string& osType) {
    if (const auto last = lastPathComponentOfURL(url); last && isValidImageFileName(*last)) {
        return *last;
    }
    const std::string extension = osType == "macOS" ? "ipsw" : "iso";
    const std::string stem = nameStem(name);
    return (stem.empty() ? std::string("custom") : stem) + "." + extension;
}

// An id starting with "3F2A91C0" gives "custom-3f2a91c0". It is derived and not stored, so it
// stays the same as long as the id does.
std::string CustomCatalogStore::alias(const CustomCatalogEntry& entry) {
    return "custom-" + lowercasedText(entry.id.toString().substr(0, 8));
}

}  // namespace brennix

// Equal entries must hash alike, so a field may be added here only if it also counts when entries
// are compared.
std::size_t std::hash<brennix::CustomCatalogEntry>::operator()(
    const brennix::CustomCatalogEntry& entry) const noexcept {
    std::size_t seed = 0;
    brennix::combineHash(seed, entry.id);
    brennix::combineHash(seed, entry.name);
    brennix::combineHash(seed, entry.url);
    brennix::combineHash(seed, entry.osType);
    brennix::combineHash(seed, entry.fileName);
    brennix::combineHash(seed, entry.isLocalFile);
    return seed;
}
