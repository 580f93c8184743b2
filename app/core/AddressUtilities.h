#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// Lower-cases an address; an IPv4-mapped IPv6 address ("::ffff:192.168.1.5") becomes its IPv4
// form. Anything else is returned lower-cased, unchanged.
std::string normalizeIPAddress(std::string_view address);

// Whether a client may reach the HTTP server under the client IP allowlist. Loopback always
// passes; otherwise an empty list admits nobody. Entries are trimmed of blanks and tabs; an entry
// with "/" is a network (see matchesAllowlistEntry), any other entry is compared with the
// normalised address after lower-casing (and unmapping an IPv4-mapped address): as addresses when
// both are IPv6 addresses, so that any written form of an address matches, else as text.
bool isAddressAllowed(std::string_view clientAddress, const std::vector<std::string>& allowlist);

// Whether a normalised address lies in a trimmed allowlist entry that contains "/". An IPv4
// network takes a prefix of 0 to 32 bits, an IPv6 network 0 to 128; an address of the other
// family, or a prefix out of range, never matches. An entry that is not "<address>/<decimal>"
// matches only the address that equals the whole entry text.
bool matchesAllowlistEntry(std::string_view normalizedAddress, std::string_view entry);

// Whether the settings window accepts an entry: an IPv4 or IPv6 address, or such an address
// followed by "/" and a prefix length that fits its family.
bool isValidAllowlistEntry(std::string_view entry);

// Six ":"-separated groups of one or two hexadecimal digits (an optional leading sign is read,
// so "+a" is 10 and "-0" is 0; a negative group is refused) become "00:1a:2b:03:04:05";
// anything else gives nullopt.
std::optional<std::string> normalizeMACAddress(std::string_view address);

// The address of host number hostNumber in a /24 subnet given as text ("192.168.64.0", 10 ->
// "192.168.64.10"); "Invalid Subnet" when the subnet has fewer than three parts. The host number
// is not checked.
std::string ipAddressInSubnet(std::string_view subnet, std::int64_t hostNumber);

// A random /24 network in one of the private ranges 10.0.0.0/8, 172.16.0.0/12 and
// 192.168.0.0/16 (each range equally likely), for example "172.20.14.0". Existing networks are
// not consulted.
std::string randomPrivateSubnet();

// A random unique-local /48 prefix with 40 random bits, for example "fd3c:09a1:77f0::".
std::string randomIPv6ULAPrefix();

}  // namespace brennix
