/*
 * Checks UUID parsing, printing and random generation against one another: a table fixes which
 * texts UUID::parse takes and how toString prints them, and a run of random values must carry the
 * right marker bits, survive a trip through text and differ among themselves.
 */
#include "common/UUID.h"

#include <gtest/gtest.h>

#include <set>

namespace brennix::common {
namespace {

struct ParseCase {
    const char* text;
    const char* expected;  // upper-case form, or nullptr when the text is refused
};

TEST(UUIDTest, ParsesOnlyTheHyphenatedThirtySixCharacterForm) {
    const ParseCase cases[] = {
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
        {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", nullptr},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", nullptr},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5FF", nullptr},
        {"E621E1F8C36C495A93FC0C247A3E6E5F", nullptr},
        {"E621E1F8-C36C-495A-93FC-0C247A3E6E5G", nullptr},
        {"E621E1F-8C36C-495A-93FC-0C247A3E6E5F", nullptr},
        {"E621E1F8-C36C-495A-93FC_0C247A3E6E5F", nullptr},
        {" E621E1F8-C36C-495A-93FC-0C247A3E6E5", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto uuid = UUID::parse(c.text);
        if (c.expected == nullptr) {
            EXPECT_FALSE(uuid.has_value());
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences the optional and must
            // not run when it is empty.
            ASSERT_TRUE(uuid.has_value());
            EXPECT_EQ(uuid->toString(), c.expected);
        }
    }
}

TEST(UUIDTest, RandomIdentifiersAreVersionFourAndDistinct) {
    std::set<UUID> seen;
    for (int i = 0; i < 1000; ++i) {
        const UUID uuid = UUID::random();
        // The version is the high half of byte 6, so 0x4A passes and 0x1A does not.
        EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
        // The top two bits of byte 8 must be binary 10, which leaves 0x80 to 0xBF.
        EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
        EXPECT_EQ(UUID::parse(uuid.toString()), uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace brennix::common
