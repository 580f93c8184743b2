/*
 * Collects the screen sizes that connected displays report under a folder of connector entries.
 * For each entry the "status" file decides whether its "modes" file is read, and each line there
 * is parsed into a size and put into a set. An entry that cannot be read is passed over, and if
 * the set stays empty the fixed list is returned instead, so callers always get at least one size.
 */
#include "core/DisplayModes.h"

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"

std::size_t std::hash<brennix::Resolution>::operator()(
    const brennix::Resolution& resolution) const noexcept {
    const std::size_t width = std::hash<int>()(resolution.width);
    const std::size_t height = std::hash<int>()(resolution.height);
    // The width is mixed in shifted as well as plain, so the order of the sides matters. A bare
    // XOR of both hashes would give 0 for every square size and the same value for 800x600 and
    // 600x800.
    return width ^ (height + 0x9e3779b97f4a7c15ULL + (width << 6) + (width >> 2));
}

namespace brennix {

namespace {

// A positive decimal number at the start of `text`, and the rest after it.
std::optional<int> leadingNumber(std::string_view& text) {
    int value = 0;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a number too large for int as an error, so it is refused like a zero or a
    // missing number. `text` is moved on only after success.
    if (error != std::errc() || stop == text.data() || value <= 0) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
    return value;
}

// "1920x1080" and the like; the kernel may append a suffix ("1920x1080i").
std::optional<Resolution> parseMode(std::string_view line) {
    if (line.empty() || line.front() < '0' || line.front() > '9') return std::nullopt;
    const auto width = leadingNumber(line);
    if (!width || line.empty() || line.front() != 'x') return std::nullopt;
    line.remove_prefix(1);
    if (line.empty() || line.front() < '0' || line.front() > '9') return std::nullopt;
    // For "1920x1080i" the width leaves "x1080i", and after the "x" the height 1080 leaves "i".
    // That rest is not examined, so a suffix does not matter.
    const auto height = leadingNumber(line);
    if (!height) return std::nullopt;
    return Resolution{*width, *height};
}

}  // namespace

const std::unordered_set<Resolution>& fallbackDisplayResolutions() {
    static const std::unordered_set<Resolution> sizes = {
        {640, 480},   {800, 600},   {1024, 768},  {1280, 720},  {1280, 800},
        {1280, 1024}, {1366, 768},  {1440, 900},  {1600, 900},  {1680, 1050},
        {1920, 1080}, {1920, 1200}, {2560, 1440}, {2560, 1600}, {3840, 2160},
    };
    return sizes;
}

std::unordered_set<Resolution> availableDisplayResolutions(const std::filesystem::path& root) {
    std::unordered_set<Resolution> sizes;
    std::error_code error;
    std::filesystem::directory_iterator connectors(root, error);
    if (!error) {
        for (const auto& connector : connectors) {
            const auto status =
                common::readStoredFile(connector.path() / "status", common::kSystemFileReadLimit);
            // The text is cut at the first white space because a trailing line break would spoil
            // the comparison. The whole word is compared, so "disconnected" does not match.
            if (!status || status->substr(0, status->find_first_of(" \t\r\n")) != "connected") {
                continue;
            }
            const auto modes =
                common::readStoredFile(connector.path() / "modes", common::kSystemFileReadLimit);
            if (!modes) continue;
            std::istringstream lines(*modes);
            std::string line;
            while (std::getline(lines, line)) {
                // The set drops repeats, both a size listed several times by one display and a
                // size that two displays share. Lines that are no mode are skipped.
                if (const auto size = parseMode(line)) sizes.insert(*size);
            }
        }
    }
    // Reached with an empty set when the folder cannot be opened, when nothing is connected, or
    // when no line could be parsed.
    if (sizes.empty()) return fallbackDisplayResolutions();
    return sizes;
}

}  // namespace brennix
