#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/MachineNames.h"

namespace brennix {
namespace {

template <typename Table>
bool contains(const Table& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

TEST(MachineNamesTest, JoinsAnAdjectiveAndANounFromTheWholeTables) {
    std::set<std::string_view> adjectivesSeen;
    std::set<std::string_view> nounsSeen;
    for (int i = 0; i < 1000; ++i) {
        const std::string name = randomVirtualMachineName();
        SCOPED_TRACE(name);
        const auto dash = name.find('-');
        ASSERT_NE(dash, std::string::npos);
        const std::string_view adjective = std::string_view(name).substr(0, dash);
        const std::string_view noun = std::string_view(name).substr(dash + 1);
        ASSERT_TRUE(contains(kMachineNameAdjectives, adjective));
        ASSERT_TRUE(contains(kMachineNameNouns, noun));
        adjectivesSeen.insert(
            *std::find(kMachineNameAdjectives.begin(), kMachineNameAdjectives.end(), adjective));
        nounsSeen.insert(*std::find(kMachineNameNouns.begin(), kMachineNameNouns.end(), noun));
    }
    // Every word has a 1 in 40 chance per draw: after 1,000 draws each has turned up, and a
    // repeated word in a table would leave the count short.
    EXPECT_EQ(adjectivesSeen.size(), kMachineNameAdjectives.size());
    EXPECT_EQ(nounsSeen.size(), kMachineNameNouns.size());
}

}  // namespace
}  // namespace brennix
