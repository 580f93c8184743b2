/*
 * Makes random machine names and resolves typed text against the listed machines.
 * matchListedMachine decides what a single name means, and the taken check and readNameList both
 * rest on it. A text with commas is read as one whole name and as a list; NameListReading::names
 * picks the reading, and twoReadingsRefusal words the case where both hold.
 */
#include "core/MachineNames.h"

#include <algorithm>

#include "common/Random.h"
#include "common/UTF8.h"
#include "model/ConfigText.h"

namespace brennix {

// Joins one adjective and one noun with a hyphen. Nothing here compares the result with existing
// machines, and two calls can return the same name.
std::string randomVirtualMachineName() {
    const std::string_view adjective =
        kMachineNameAdjectives[common::randomBelow(kMachineNameAdjectives.size())];
    const std::string_view noun = kMachineNameNouns[common::randomBelow(kMachineNameNouns.size())];
    std::string name(adjective);
    name += '-';
    name += noun;
    return name;
}

ListedMachineMatch matchListedMachine(const std::vector<std::string>& listed,
                                      std::string_view name) {
    ListedMachineMatch match;
    // An exact match wins outright, so with "dev" and "dev " both listed, either is still
    // reachable by its exact spelling.
    if (std::find(listed.begin(), listed.end(), name) != listed.end()) {
        match.machine = std::string(name);
        return match;
    }
    const std::string trimmed = common::trimmedWhiteSpace(name);
    // A blank name can match only exactly; otherwise it would pair with any listed name that trims
    // to nothing.
    if (trimmed.empty()) return match;
    for (const std::string& item : listed) {
        if (canonicallyEquivalent(common::trimmedWhiteSpace(item), trimmed)) {
            match.candidates.push_back(item);
        }
    }
    // A single loose match becomes the machine. With several, machine stays empty and candidates
    // lists them: " dev" against "dev" and "dev " gives two.
    if (match.candidates.size() == 1) {
        match.machine = std::move(match.candidates.front());
        match.candidates.clear();
    }
    return match;
}

bool isMachineNameTaken(const std::vector<std::string>& listed, std::string_view name) {
    const ListedMachineMatch match = matchListedMachine(listed, name);
    // An ambiguous name counts as taken too, though it picks out no machine.
    return match.machine || !match.candidates.empty();
}

NameListReading readNameList(const std::vector<std::string>& listed, std::string_view text) {
    NameListReading reading;
    reading.whole = matchListedMachine(listed, text).machine;
    reading.isList = text.find(',') != std::string_view::npos;
    // With "a" and "b" listed, "a, b,,c" gives the pieces "a", "b" and "c", the first two also in
    // listedPieces. The blank piece is dropped, and the unlisted "c" stays as typed.
    for (std::string_view rest = text;;) {
        const auto comma = rest.find(',');
        const std::string piece(rest.substr(0, comma));
        if (!common::trimmedWhiteSpace(piece).empty()) {
            // Each piece is resolved as given, so that a machine whose name begins or ends with
            // a space is reached by its exact name.
            const auto machine = matchListedMachine(listed, piece).machine;
            reading.pieces.push_back(machine.value_or(piece));
            if (machine) reading.listedPieces.push_back(*machine);
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return reading;
}

std::optional<std::vector<std::string>> NameListReading::names() const {
    // isList matters because a plain "dev" that is listed appears both as whole and as its own
    // single piece, which is no conflict.
    if (whole && isList && !listedPieces.empty()) return std::nullopt;
    if (whole) return std::vector<std::string>{*whole};
    return pieces;
}

std::optional<std::string> twoReadingsRefusal(const NameListReading& reading,
                                              std::string_view text) {
    if (reading.names()) return std::nullopt;
    static constexpr std::array<std::string_view, 9> kCounts = {
        "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
    const std::size_t count = reading.listedPieces.size();
    // No names means at least one listed piece, and one is handled first, so count - 2 cannot
    // wrap. Two picks index 0, "two"; ten picks index 8, "ten"; eleven is written in digits.
    const std::string counted = count == 1
                                    ? "a machine"
                                    : (count - 2 < kCounts.size() ? std::string(kCounts[count - 2])
                                                                  : std::to_string(count)) +
                                          " machines";
    std::string names;
    for (const auto& machine : reading.listedPieces) {
        names += (names.empty() ? "'" : ", '") + machine + "'";
    }
    return "'" + std::string(text) + "' is a machine and also " + counted + ": " + names +
           ". Rename the machine '" + *reading.whole + "' to reach them by a list.";
}

}  // namespace brennix
