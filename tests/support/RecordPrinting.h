#pragma once

// How failing checks print the model's records and the standard library's values they hold: as
// their JSON text, an ISO date, octal permissions, not as the bytes of the object. GoogleTest
// finds the record printers by the types' namespace; a bare date or permission set is compared
// through the texts below, which print themselves.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "common/ISODate.h"
#include "model/Rgb16.h"
#include "model/RgbColor.h"
#include "model/Stats.h"

namespace brennix {

inline void PrintTo(const Session& session, std::ostream* out) {
    *out << nlohmann::json(session).dump();
}

inline void PrintTo(const Stats& stats, std::ostream* out) { *out << nlohmann::json(stats).dump(); }

inline void PrintTo(const Rgb16& color, std::ostream* out) {
    *out << "Rgb16{" << color.red << ", " << color.green << ", " << color.blue << "}";
}

namespace test {

// A date as a failing check should show it: its ISO text with the fraction of a second.
inline std::string isoText(std::chrono::system_clock::time_point date) {
    const auto since = date.time_since_epoch();
    const auto fraction =
        std::chrono::duration_cast<std::chrono::microseconds>(since % std::chrono::seconds(1));
    char micro[16];
    std::snprintf(micro, sizeof micro, ".%06lld", static_cast<long long>(fraction.count()));
    return common::formatISODate(date) + " (" + micro + " s)";
}
inline std::string isoText(const std::optional<std::chrono::system_clock::time_point>& date) {
    return date ? isoText(*date) : std::string("(none)");
}

// Permissions as `ls -l` and chmod write them: "0700".
inline std::string octalText(std::filesystem::perms permissions) {
    char text[8];
    std::snprintf(text, sizeof text, "0%03o",
                  static_cast<unsigned>(permissions & std::filesystem::perms::mask));
    return text;
}

}  // namespace test
}  // namespace brennix
