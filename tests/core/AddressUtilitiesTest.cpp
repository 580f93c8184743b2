/*
 * Pins down the text rules for IP addresses, client allowlists, MAC addresses and proposed
 * subnets. Most tests walk a table of inputs and expected results, naming the current row with
 * SCOPED_TRACE so that a failure can be traced to it. The allowlist is covered from three sides:
 * the decision for a whole list, the match of a single entry, and the validation of an entry by
 * itself. The last two tests have random output to judge, so they check its form and its spread
 * over many draws.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/AddressUtilities.h"

namespace brennix {
namespace {

TEST(AddressUtilitiesTest, NormalizesIPAddresses) {
    struct Case {
        const char* address;
        const char* expected;
    };
    const Case cases[] = {
        {"::ffff:192.168.1.5", "192.168.1.5"},
        {"::FFFF:192.168.1.5", "192.168.1.5"},
        {"FE80::1", "fe80::1"},
        {"10.0.0.1", "10.0.0.1"},
        {"::ffff:300.1.1.1", "::ffff:300.1.1.1"},
        {"::FFFF:ABCD", "::ffff:abcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(normalizeIPAddress(c.address), c.expected);
    }
}

TEST(AddressUtilitiesTest, AppliesTheClientAllowlist) {
    struct Case {
        const char* client;
        std::vector<std::string> allowlist;
        bool allowed;
    };
    const Case cases[] = {
        // IPv4-mapped clients compare as IPv4, by text and by network.
        {"::ffff:192.168.1.5", {"192.168.1.5"}, true},
        {"::ffff:192.168.1.5", {"192.168.1.0/24"}, true},
        {"::FFFF:192.168.1.5", {"192.168.1.5"}, true},
        {"192.168.1.5", {"::ffff:192.168.1.5"}, true},
        // Loopback passes whatever the list; nobody else passes an empty list.
        {"127.0.0.1", {}, true},
        {"::1", {}, true},
        {"0:0:0:0:0:0:0:1", {}, true},
        {"::ffff:127.0.0.1", {"10.0.0.0/8"}, true},
        {"192.168.1.5", {}, false},
        {"127.0.0.2", {}, false},
        // Entries are trimmed of blanks and tabs and tried in order.
        {"10.200.3.4", {" 10.0.0.0/8 "}, true},
        {"10.200.3.4", {"\t10.200.3.4 "}, true},
        {"11.0.0.1", {" 10.0.0.0/8 "}, false},
        {"10.200.3.4", {"nonsense", "192.168.0.0/16", "10.0.0.0/8"}, true},
        // IPv4 prefixes: whole and partial octets, /0, and lengths out of range.
        {"192.168.1.130", {"192.168.1.128/25"}, true},
        {"192.168.1.127", {"192.168.1.128/25"}, false},
        {"203.0.113.9", {"10.0.0.0/0"}, true},
        {"10.0.0.1", {"10.0.0.1/32"}, true},
        {"10.0.0.2", {"10.0.0.1/32"}, false},
        {"10.0.0.1", {"10.0.0.0/33"}, false},
        {"10.0.0.1", {"10.0.0.0/-1"}, false},
        {"10.0.0.1", {"10.0.0.0/+8"}, true},
        // Families never mix.
        {"2001:db8::1", {"10.0.0.0/0"}, false},
        {"10.0.0.1", {"::/0"}, false},
        // IPv6 prefixes.
        {"2001:db8:1::5", {"2001:db8::/32"}, true},
        {"2001:db9::1", {"2001:db8::/32"}, false},
        {"2001:db8:8000::1", {"2001:db8:8000::/33"}, true},
        {"2001:db8::1", {"2001:db8:8000::/33"}, false},
        {"fe80::1", {"fe80::1/128"}, true},
        {"fe80::1", {"fe80::1/129"}, false},
        // An entry that is not "<address>/<decimal>" is compared as whole text.
        {"10.0.0.0", {"10.0.0.0/x"}, false},
        {"10.0.0.0/x", {"10.0.0.0/x"}, true},
        {"10.0.0.1", {"10.0.0.0/99999999999999999999"}, false},
        // Entries without "/" compare after lower-casing; IPv6 entries as addresses, so any
        // written form of the client's address matches.
        {"fe80::1", {"FE80::1"}, true},
        {"fe80::1", {"fe80:0:0:0:0:0:0:1"}, true},
        {"2001:db8::1", {"2001:0db8::1"}, true},
        {"2001:db8::1", {"2001:0DB8:0000::0001"}, true},
        {"2001:db8::2", {"2001:0db8::1"}, false},
        {"::ffff:10.0.0.5", {"::ffff:10.0.0.5"}, true},
        {"10.0.0.5", {"010.0.0.5"}, false},
    };
    for (const auto& c : cases) {
        // The trace shows just the last entry of the list, and back() needs a list that is not
        // empty, hence the test before it.
        SCOPED_TRACE(std::string(c.client) + " against " +
                     (c.allowlist.empty() ? "an empty list" : c.allowlist.back()));
        EXPECT_EQ(isAddressAllowed(c.client, c.allowlist), c.allowed);
    }
}

TEST(AddressUtilitiesTest, SplitsNetworkEntriesOnceDroppingEmptyParts) {
    struct Case {
        const char* address;
        const char* entry;
        bool matches;
    };
    const Case cases[] = {
        {"10.1.2.3", "/10.0.0.0/8", true},
        {"10.0.0.0/", "10.0.0.0/", true},
        {"10.0.0.0", "10.0.0.0/", false},
        {"10.1.2.3", "10.0.0.0//8", false},
        {"24", "/24", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(matchesAllowlistEntry(c.address, c.entry), c.matches);
    }
}

TEST(AddressUtilitiesTest, ValidatesAllowlistEntries) {
    struct Case {
        const char* entry;
        bool valid;
    };
    const Case cases[] = {
        {"192.168.1.5", true},
        {"fe80::1", true},
        {"::ffff:1.2.3.4", true},
        {" 10.0.0.0/8\t", true},
        {"10.0.0.0/0", true},
        {"10.0.0.0/32", true},
        {"10.0.0.0/+8", true},
        {"2001:db8::/32", true},
        {"2001:db8::/128", true},
        {"", false},
        {" \t ", false},
        {"host.example", false},
        {"10.0.0.256", false},
        {"010.0.0.1", false},
        {"10.0.0.0/33", false},
        {"10.0.0.0/-1", false},
        {"2001:db8::/129", false},
        {"10.0.0.0/x", false},
        {"10.0.0.0/ 8", false},
        {"10.0.0.0/", false},
        {"/24", false},
        {"10.0.0.0/8/8", false},
        {"nonsense/8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(isValidAllowlistEntry(c.entry), c.valid);
    }
}

TEST(AddressUtilitiesTest, NormalizesMACAddresses) {
    struct Case {
        const char* address;
        std::optional<std::string> expected;
    };
    // Each of the six groups has one or two characters, and a sign counts as one of them. So +a
    // reads as 0a and -0 as 00, while -1 is refused for being negative and a lone + for having no
    // digit.
    const Case cases[] = {
        {"0:1A:2b:3:4:5", "00:1a:2b:03:04:05"}, {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
        {"+a:0:0:0:0:0", "0a:00:00:00:00:00"},  {"-0:0:0:0:0:0", "00:00:00:00:00:00"},
        {"-1:0:0:0:0:0", std::nullopt},         {"0:0:0:0:0:-f", std::nullopt},
        {"+:0:0:0:0:0", std::nullopt},          {"aa:bb:cc:dd:ee", std::nullopt},
        {"aa:bb:cc:dd:ee:ff:", std::nullopt},   {"aa::cc:dd:ee:ff", std::nullopt},
        {"aaa:bb:cc:dd:ee:ff", std::nullopt},   {"zz:bb:cc:dd:ee:ff", std::nullopt},
        {"0x:bb:cc:dd:ee:ff", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(normalizeMACAddress(c.address), c.expected);
    }
}

TEST(AddressUtilitiesTest, PlacesHostNumbersInSubnets) {
    struct Case {
        const char* subnet;
        std::int64_t host;
        const char* expected;
    };
    // The first three non-empty parts of the subnet are kept and the host number is appended as
    // text. 10..0.0 therefore gives 10, 0, 0 and then 2, and host 300 appears unchanged. Fewer
    // than three parts give the text Invalid Subnet instead of an address.
    const Case cases[] = {
        {"192.168.64.0", 10, "192.168.64.10"},
        {"10.0.5", 2, "10.0.5.2"},
        {"10..0.0", 2, "10.0.0.2"},
        {"10.0.0.0", 300, "10.0.0.300"},
        {"10.0", 5, "Invalid Subnet"},
        {"", 5, "Invalid Subnet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.subnet);
        EXPECT_EQ(ipAddressInSubnet(c.subnet, c.host), c.expected);
    }
}

TEST(AddressUtilitiesTest, ProposesPrivateSubnetsFromAllThreeRanges) {
    std::set<int> rangesSeen;
    std::set<std::uint32_t> secondOctetsOf172;
    for (int i = 0; i < 1000; ++i) {
        const std::string subnet = randomPrivateSubnet();
        SCOPED_TRACE(subnet);
        ASSERT_TRUE(subnet.ends_with(".0"));
        in_addr parsed{};
        // inet_pton also refuses leading zeros.
        ASSERT_EQ(inet_pton(AF_INET, subnet.c_str(), &parsed), 1);
        // s_addr is in network byte order; converting it puts the first octet in the top bits,
        // which the shifts below rely on.
        const std::uint32_t address = ntohl(parsed.s_addr);
        if ((address >> 24) == 10) {
            rangesSeen.insert(0);
        } else if ((address >> 20) == (172u << 4 | 1u)) {
            // The 12-bit prefix covers 172.16 to 172.31: the first octet must be 172 and the upper
            // half of the second must be 1.
            rangesSeen.insert(1);
            secondOctetsOf172.insert(address >> 16 & 0xFF);
        } else if ((address >> 16) == (192u << 8 | 168u)) {
            rangesSeen.insert(2);
        } else {
            FAIL() << "outside the private ranges";
        }
    }
    EXPECT_EQ(rangesSeen.size(), 3u);
    // The set is ordered, so its first and last elements are the lowest and highest second octets
    // drawn. Both ends of the range must turn up, which catches a generator that stops one short.
    EXPECT_EQ(*secondOctetsOf172.begin(), 16u);
    EXPECT_EQ(*secondOctetsOf172.rbegin(), 31u);
}

TEST(AddressUtilitiesTest, ProposesUniqueLocalIPv6Prefixes) {
    // Every group must be padded to four lower-case digits. The fixed fd leaves 8 + 16 + 16 bits
    // to vary, and the closing :: leaves the rest of the address zero.
    const std::regex form("^fd[0-9a-f]{2}:[0-9a-f]{4}:[0-9a-f]{4}::$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string prefix = randomIPv6ULAPrefix();
        ASSERT_TRUE(std::regex_match(prefix, form)) << prefix;
        seen.insert(prefix);
    }
    // 40 random bits: a repeat among 1,000 draws is all but impossible.
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace brennix
