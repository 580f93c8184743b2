/*
 * Turns address text into one canonical form and tests it against an allowlist, and also makes up
 * subnet, host and prefix text. Checks go through small helpers: text is lower-cased and unmapped
 * first, then compared as text or handed to inet_pton and compared as bytes. A network entry is
 * split into address and prefix length before its leading bits are compared. Text that cannot be
 * parsed gives an empty optional rather than an exception. The helpers that take text apart return
 * views into the caller's string, so that string must outlive the result.
 */
#include "core/AddressUtilities.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "common/Random.h"

namespace brennix {

namespace {

constexpr std::string_view kMappedIPv4Prefix = "::ffff:";

std::string lowercased(std::string_view text) {
    std::string result(text);
    // Changes ASCII letters only, whatever the locale, and leaves all other bytes alone. The
    // unsigned parameter keeps bytes above 127 from becoming negative.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    return result;
}

// Returns a view into the argument without copying; text made only of blanks gives an empty view.
std::string_view trimmedBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// inet_pton reads a C string, so an embedded NUL must not cut the text short.
std::optional<in_addr> parseIPv4(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    in_addr address{};
    if (inet_pton(AF_INET, std::string(text).c_str(), &address) != 1) return std::nullopt;
    return address;
}

// Follows the same rule about an embedded NUL as parseIPv4, for the same reason.
std::optional<in6_addr> parseIPv6(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    in6_addr address{};
    if (inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return std::nullopt;
    return address;
}

// Lower-cases the text and unmaps an IPv4-mapped IPv6 address.
std::string unmappedLowercased(std::string_view text) {
    std::string lower = lowercased(text);
    if (lower.starts_with(kMappedIPv4Prefix)) {
        const std::string_view rest = std::string_view(lower).substr(kMappedIPv4Prefix.size());
        if (parseIPv4(rest)) return std::string(rest);
    }
    return lower;
}

// "<network>/<prefix>": the entry split once at "/", empty parts dropped (so leading slashes are
// skipped and a trailing slash leaves a single part), the prefix an optionally signed decimal
// integer.
struct NetworkEntry {
    // Points into the entry text that was split and is valid only as long as that text.
    std::string_view network;
    std::int64_t prefixLength = 0;
};

// Reads the whole text or nothing: "+8" gives 8 and "-0" gives 0, while "", "-", "8x" and a number
// beyond 64 bits give none. The range for an address family is left to the callers.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // The sign is taken off by hand because std::from_chars accepts a leading minus but not a
    // plus.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with its sign so that the most negative value still fits.
    std::string signedDigits = negative ? "-" : "";
    signedDigits.append(digits);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<NetworkEntry> splitNetworkEntry(std::string_view entry) {
    const auto start = entry.find_first_not_of('/');
    if (start == std::string_view::npos) return std::nullopt;
    entry.remove_prefix(start);
    const auto slash = entry.find('/');
    if (slash == std::string_view::npos || slash + 1 == entry.size()) return std::nullopt;
    const auto prefixLength = parseDecimal(entry.substr(slash + 1));
    if (!prefixLength) return std::nullopt;
    return NetworkEntry{entry.substr(0, slash), *prefixLength};
}

// Compares the first bits of two addresses, whole bytes first and then the top of the next byte.
// The caller keeps bits between 0 and 128; with 0 nothing is compared and the answer is true.
bool samePrefix(const std::uint8_t* a, const std::uint8_t* b, std::int64_t bits) {
    const auto wholeBytes = static_cast<std::size_t>(bits / 8);
    if (std::memcmp(a, b, wholeBytes) != 0) return false;
    const int restBits = static_cast<int>(bits % 8);
    // Needed for a full 128-bit prefix as well: wholeBytes is then 16, and the masked comparison
    // below would read past the end of the address.
    if (restBits == 0) return true;
    // For a /20 prefix two whole bytes are compared and 4 bits remain, so the mask is 0xF0. The
    // cast drops the bits shifted above the byte.
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - restBits));
    return (a[wholeBytes] & mask) == (b[wholeBytes] & mask);
}

}  // namespace

std::string normalizeIPAddress(std::string_view address) { return unmappedLowercased(address); }

bool isAddressAllowed(std::string_view clientAddress, const std::vector<std::string>& allowlist) {
    const std::string address = normalizeIPAddress(clientAddress);
    if (address == "127.0.0.1" || address == "::1" || address == "0:0:0:0:0:0:0:1") return true;
    for (const std::string& rawEntry : allowlist) {
        const std::string_view entry = trimmedBlanks(rawEntry);
        if (entry.find('/') != std::string_view::npos) {
            if (matchesAllowlistEntry(address, entry)) return true;
            // An entry with a slash has had its complete test, including the whole-text
            // comparison, so the single-address steps below are skipped.
            continue;
        }
        const std::string single = unmappedLowercased(entry);
        if (single == address) return true;
        // An address written in another form ("2001:0db8::1") is still the same address.
        if (const auto entry6 = parseIPv6(single)) {
            const auto address6 = parseIPv6(address);
            // Both spellings were parsed into the same 16 bytes in network order, so differences
            // in zero groups or leading zeros no longer count.
            if (address6 && std::memcmp(entry6->s6_addr, address6->s6_addr, 16) == 0) return true;
        }
    }
    return false;
}

// Tries the pair as IPv4, then as IPv6. Each branch needs both sides to parse in its family and
// the prefix to fit, so mixed families fall through to false.
bool matchesAllowlistEntry(std::string_view normalizedAddress, std::string_view entry) {
    const auto network = splitNetworkEntry(entry);
    if (!network) return normalizedAddress == entry;
    const std::int64_t bits = network->prefixLength;

    const auto address4 = parseIPv4(normalizedAddress);
    const auto network4 = parseIPv4(network->network);
    if (address4 && network4 && bits >= 0 && bits <= 32) {
        // Shifting a 32-bit value by 32 is undefined in C++, so the prefix that covers every IPv4
        // address is answered before the mask is built.
        if (bits == 0) return true;
        const std::uint32_t mask = 0xFFFFFFFFu << (32 - bits);
        return (ntohl(address4->s_addr) & mask) == (ntohl(network4->s_addr) & mask);
    }

    const auto address6 = parseIPv6(normalizedAddress);
    const auto network6 = parseIPv6(network->network);
    if (address6 && network6 && bits >= 0 && bits <= 128) {
        return samePrefix(address6->s6_addr, network6->s6_addr, bits);
    }
    return false;
}

bool isValidAllowlistEntry(std::string_view entry) {
    const std::string_view trimmed = trimmedBlanks(entry);
    if (trimmed.empty()) return false;
    if (trimmed.find('/') == std::string_view::npos) {
        return parseIPv4(trimmed).has_value() || parseIPv6(trimmed).has_value();
    }
    const auto network = splitNetworkEntry(trimmed);
    if (!network) return false;
    const std::int64_t bits = network->prefixLength;
    if (parseIPv4(network->network)) return bits >= 0 && bits <= 32;
    return parseIPv6(network->network) && bits >= 0 && bits <= 128;
}

std::optional<std::string> normalizeMACAddress(std::string_view address) {
    std::vector<std::string_view> parts;
    // Keeps empty groups, unlike the subnet split below, so a doubled or trailing colon adds an
    // empty part that is refused later. The loop ends after the part that has no colon behind it.
    for (std::size_t start = 0;;) {
        const auto colon = address.find(':', start);
        parts.push_back(
            address.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 6) return std::nullopt;

    std::string result;
    for (std::string_view part : parts) {
        // The sign counts towards the two characters, so "+a" is read but "+1a" is refused.
        if (part.empty() || part.size() > 2) return std::nullopt;
        bool negative = false;
        if (part.front() == '+' || part.front() == '-') {
            negative = part.front() == '-';
            part.remove_prefix(1);
        }
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(part.data(), part.data() + part.size(), value, 16);
        // A lone sign leaves an empty part. The end check refuses a group that is only partly
        // hexadecimal, such as "1g", where from_chars stops after the 1.
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
            return std::nullopt;
        }
        // A negative group has no place in an address; "-0" is still zero.
        if ((negative && value != 0) || value > 255) return std::nullopt;
        // Room for two digits and the closing NUL, which is enough because the value is at most
        // 255 by now.
        char group[3];
        std::snprintf(group, sizeof group, "%02x", value);
        if (!result.empty()) result += ':';
        result += group;
    }
    return result;
}

std::string ipAddressInSubnet(std::string_view subnet, std::int64_t hostNumber) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= subnet.size();) {
        // Without another dot, find gives npos and min turns it into the end of the text. The last
        // part is then taken, and start moves past the end to stop the loop.
        const auto dot = std::min(subnet.find('.', start), subnet.size());
        if (dot > start) parts.push_back(subnet.substr(start, dot - start));
        start = dot + 1;
    }
    // The failure comes back as ordinary text, so a caller has to compare the result to notice it.
    if (parts.size() < 3) return "Invalid Subnet";
    std::string result;
    for (std::size_t i = 0; i < 3; ++i) {
        result.append(parts[i]);
        result += '.';
    }
    return result + std::to_string(hostNumber);
}

std::string randomPrivateSubnet() {
    const auto octet = [] { return std::to_string(common::randomBelow(256)); };
    switch (common::randomBelow(3)) {
        case 0: {
            // Drawn in its own statement because C++ leaves the order of two calls inside one +
            // expression open; this way the second octet gets the first draw.
            const std::string x = octet();
            return "10." + x + "." + octet() + ".0";
        }
        case 1: {
            const std::string second = std::to_string(16 + common::randomBelow(16));
            return "172." + second + "." + octet() + ".0";
        }
        default:
            return "192.168." + octet() + ".0";
    }
}

std::string randomIPv6ULAPrefix() {
    std::array<std::uint8_t, 5> bytes{};
    common::randomBytes(bytes);
    char text[32];
    // The first byte completes the "fd" group and the other four form two 16-bit groups, high byte
    // first: 09 and a1 become "09a1". The text always has 16 characters, well within the buffer.
    std::snprintf(text, sizeof text, "fd%02x:%04x:%04x::", bytes[0], bytes[1] << 8 | bytes[2],
                  bytes[3] << 8 | bytes[4]);
    return text;
}

}  // namespace brennix
