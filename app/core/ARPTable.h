#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace brennix {

// The host's ARP table as normalised MAC address ("52:54:00:12:34:56") to IPv4 address, read
// from the kernel's table in `path`. An entry counts when its hardware address normalises and
// is not all zeros (an incomplete entry) and its address is a dotted IPv4 address other than
// 0.0.0.0; a later entry with the same MAC address replaces an earlier one. A table that
// cannot be read gives an empty map.
std::map<std::string, std::string> readARPTable(
    const std::filesystem::path& path = "/proc/net/arp");

}  // namespace brennix
