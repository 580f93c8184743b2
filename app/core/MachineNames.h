#pragma once

#include <array>
#include <string>
#include <string_view>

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

}  // namespace brennix
