#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// The words of proposed machine names: 40 adjectives and 40 nouns.
inline constexpr std::array<std::string_view, 40> kMachineNameAdjectives = {
    "Swift",   "Silent",  "Blue",    "Emerald", "Golden",   "Rapid",   "Stable",   "Bright",
    "Shadow",  "Crystal", "Arctic",  "Solar",   "Lunar",    "Oceanic", "Mountain", "Azure",
    "Crimson", "Silver",  "Stormy",  "Frosty",  "Electric", "Neon",    "Cosmic",   "Wild",
    "Brave",   "Mighty",  "Grand",   "Vibrant", "Crested",  "Fierce",  "Noble",    "Primal",
    "Mystic",  "Zenith",  "Quantum", "Radiant", "Ethereal", "Stellar", "Obsidian", "Ivory",
};

inline constexpr std::array<std::string_view, 40> kMachineNameNouns = {
    "Tiger",   "Eagle",  "River",   "Peak",       "Galaxy",   "Lion",     "Falcon", "Lake",
    "Ridge",   "Nebula", "Wolf",    "Hawk",       "Forest",   "Summit",   "Star",   "Bear",
    "Panther", "Shark",  "Whale",   "Cloud",      "Storm",    "Thunder",  "Flame",  "Glacier",
    "Island",  "Desert", "Canyon",  "Oasis",      "Tundra",   "Comet",    "Meteor", "Pulsar",
    "Quasar",  "Orbit",  "Voyager", "Pathfinder", "Sentinel", "Explorer", "Nomad",  "Titan",
};

// A proposal for a new machine's name: a random adjective and noun joined by "-", for example
// "Golden-Falcon". Existing machines are not consulted.
std::string randomVirtualMachineName();

// The machine a name given from outside (a request, a command line) stands for, by the one rule
// every caller follows: a listed name equal to the given text wins; otherwise the text trimmed
// (common::trimmedWhiteSpace) stands for the listed machine whose trimmed name is canonically
// equivalent to it (case still counts), when exactly one is. So a machine kept on disk under a
// padded name ("solo" + U+00A0) is reached by its exact name and by its bare one, and a padded
// text that two machines trim to ("dup" beside "dup" + U+00A0, asked as "dup" + TAB) reaches
// neither.
struct ListedMachineMatch {
    // The listed spelling of the machine, when the name stands for one.
    std::optional<std::string> machine;
    // With no machine: the listed names the trimmed text matches (two or more), else empty.
    std::vector<std::string> candidates;
};
ListedMachineMatch matchListedMachine(const std::vector<std::string>& listed,
                                      std::string_view name);

// How the text of an item that names one machine or a comma-separated list of them reads, by
// the one rule of every route and token scope: the machine the whole text stands for
// (matchListedMachine), and, when the text holds a comma, what its pieces stand for. A machine
// whose name holds a comma (made by hand or by an older version; new names hold none) is
// reached by its whole name; a text that names a machine whole and also machines piece by piece
// means two things and is refused (twoReadingsRefusal).
struct NameListReading {
    // The listed spelling of the machine the whole text stands for.
    std::optional<std::string> whole;
    // Whether the text holds a comma.
    bool isList = false;
    // The pieces between commas that are not blank: each the listed spelling of the machine it
    // stands for, else as given.
    std::vector<std::string> pieces;
    // The listed machines among `pieces`.
    std::vector<std::string> listedPieces;

    // The machines the text names when it reads one way: the whole one, else the pieces; none
    // when it reads two ways.
    std::optional<std::vector<std::string>> names() const;
};
NameListReading readNameList(const std::vector<std::string>& listed, std::string_view text);
// "'<text>' is a machine and also <n> machines: '<a>', '<b>'. Rename the machine to reach those
// machines by a list." when the text reads two ways; none otherwise.
std::optional<std::string> twoReadingsRefusal(const NameListReading& reading,
                                              std::string_view text);

// Whether a new machine may not take `name` (already trimmed): a listed machine has it, or
// trims to a canonically equivalent text. "src" + U+00A0 beside "src" is refused.
bool isMachineNameTaken(const std::vector<std::string>& listed, std::string_view name);

}  // namespace brennix
