/*
 * Feeds readARPTable small files laid out as a heading and columns of text, and compares the
 * resulting map from MAC address to IP address. Each case writes its own file into a new temporary
 * directory, so no rows carry over between cases. A second test covers paths that yield no table
 * at all.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/ARPTable.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

constexpr const char* kHeading =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

TEST(ARPTableTest, ReadsCompleteEntriesByNormalisedMACAddress) {
    using Table = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::string lines;
        // Keys are in normalised form, lower case with two digits a group: the row with
        // 2:54:0:a:b:c is expected under 02:54:00:0a:0b:0c.
        Table expected;
    };
    const Case cases[] = {
        {"complete entry",
         "192.168.64.5     0x1         0x2         52:54:00:12:34:56     *        br0\n",
         {{"52:54:00:12:34:56", "192.168.64.5"}}},
        {"incomplete entry",
         "192.168.64.6     0x1         0x0         00:00:00:00:00:00     *        br0\n",
         {}},
        {"unspecified address",
         "0.0.0.0          0x1         0x2         52:54:00:12:34:57     *        br0\n",
         {}},
        {"repeated MAC address, the later wins and case does not matter",
         "192.168.64.7     0x1         0x2         52:54:00:AB:CD:EF     *        br0\n"
         "192.168.64.8     0x1         0x2         52:54:00:ab:cd:ef     *        br1\n",
         {{"52:54:00:ab:cd:ef", "192.168.64.8"}}},
        {"short and malformed lines",
         "192.168.64.9     0x1\n"
         "not-an-address   0x1         0x2         52:54:00:12:34:58     *        br0\n"
         "192.168.64.10    0x1         0x2         52-54-00-12-34-59     *        br0\n",
         {}},
        {"mixed",
         "192.168.64.5     0x1         0x2         52:54:00:12:34:56     *        br0\n"
         "192.168.64.6     0x1         0x0         00:00:00:00:00:00     *        br0\n"
         "10.0.2.2         0x1         0x2         2:54:0:a:b:c          *        eth0\n",
         {{"52:54:00:12:34:56", "192.168.64.5"}, {"02:54:00:0a:0b:0c", "10.0.2.2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory folder;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before readARPTable opens it.
        std::ofstream(folder / "arp") << kHeading << c.lines;
        EXPECT_EQ(readARPTable(folder / "arp"), c.expected);
    }
}

TEST(ARPTableTest, AnUnreadableTableIsEmpty) {
    test::TemporaryDirectory folder;
    EXPECT_TRUE(readARPTable(folder / "missing").empty());
    // The directory exists but has no lines to read, a different failure from the missing path
    // above.
    EXPECT_TRUE(readARPTable(folder.path()).empty());
}

}  // namespace
}  // namespace brennix
