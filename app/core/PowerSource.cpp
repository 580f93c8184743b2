/*
 * Reads the host's battery state from small text files, one folder per power source. Both public
 * functions go through powerSources, which drops the batteries of peripherals and fixes the order,
 * and then read single attributes. A file that is missing or malformed counts as no reading, so
 * the search moves on to the next attribute or source.
 */
#include "core/PowerSource.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"

namespace brennix {

namespace {

// The text of one attribute without its trailing line feed and blanks.
std::optional<std::string> attribute(const std::filesystem::path& source, const char* name) {
    auto read = common::readStoredFile(source / name, common::kSystemFileReadLimit);
    if (!read) return std::nullopt;
    auto text = std::optional<std::string>(std::move(read).value());
    const auto end = text->find_last_not_of(" \t\r\n");
    // When nothing but blanks is found, npos must be handled apart; the text then becomes empty,
    // which is still different from a file that could not be read.
    text->erase(end == std::string::npos ? 0 : end + 1);
    const auto begin = text->find_first_not_of(" \t");
    text->erase(0, begin == std::string::npos ? text->size() : begin);
    return text;
}

std::optional<std::int64_t> integerAttribute(const std::filesystem::path& source,
                                             const char* name) {
    const auto text = attribute(source, name);
    if (!text || text->empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, value);
    // The whole text has to be a number: from_chars stops at the "%" of "80%" and reports no
    // error, so the end position is checked as well.
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

std::vector<std::filesystem::path> powerSources(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> sources;
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return sources;
    for (const auto& entry : entries) {
        // A source without a readable "scope" is kept, since an empty optional does not equal
        // "Device".
        if (attribute(entry.path(), "scope") == "Device") continue;
        sources.push_back(entry.path());
    }
    // hostBatteryLevel returns the first level it finds, so the order decides which battery is
    // reported when there are several.
    std::sort(sources.begin(), sources.end());
    return sources;
}

// current × 100 / full, rounded down, when full is above 0 and the result fits; a negative
// reading is no reading.
std::optional<int> percent(std::optional<std::int64_t> current, std::optional<std::int64_t> full) {
    if (!current || !full || *full <= 0 || *current < 0) return std::nullopt;
    // Checked before the multiplication, because signed overflow is undefined. For 45500 of 60000
    // the result is 4550000 / 60000 = 75.
    if (*current > std::numeric_limits<std::int64_t>::max() / 100) return std::nullopt;
    const std::int64_t value = *current * 100 / *full;
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

bool hasInternalBattery(const std::filesystem::path& root) {
    for (const auto& source : powerSources(root)) {
        if (attribute(source, "type") == "Battery") return true;
    }
    return false;
}

std::optional<int> hostBatteryLevel(const std::filesystem::path& root) {
    for (const auto& source : powerSources(root)) {
        // Each pair is taken from one source and one unit; energy and charge readings are not
        // mixed. If either half is missing, percent gives nothing and the next pair is tried.
        if (auto level = percent(integerAttribute(source, "energy_now"),
                                 integerAttribute(source, "energy_full"))) {
            return level;
        }
        if (auto level = percent(integerAttribute(source, "charge_now"),
                                 integerAttribute(source, "charge_full"))) {
            return level;
        }
        if (auto level = percent(integerAttribute(source, "capacity"), 100)) return level;
    }
    return std::nullopt;
}

}  // namespace brennix
