#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// How a name from outside finds its listed machine, in a library where names differ only by
// padding or by the composition of one character.
TEST(MachineNamesTest, ANameFindsTheExactMachineElseTheOneItTrimsTo) {
    const std::vector<std::string> listed = {"dup", "dup\xc2\xa0", "solo\xc2\xa0",
                                             "caf\xc3\xa9", "Alpha"};
    struct Case {
        std::string name;
        std::optional<std::string> machine;
        std::vector<std::string> candidates;
    };
    const std::vector<Case> cases = {
        {"dup", "dup", {}},
        {"dup\xc2\xa0", "dup\xc2\xa0", {}},
        {"dup\t", std::nullopt, {"dup", "dup\xc2\xa0"}},
        {"\xe2\x80\x83" "dup", std::nullopt, {"dup", "dup\xc2\xa0"}},
        {"solo\xc2\xa0", "solo\xc2\xa0", {}},
        {"solo", "solo\xc2\xa0", {}},
        {" solo\t", "solo\xc2\xa0", {}},
        {"cafe\xcc\x81", "caf\xc3\xa9", {}},
        {"alpha", std::nullopt, {}},
        {"ghost", std::nullopt, {}},
        {"\xc2\xa0", std::nullopt, {}},
        {"", std::nullopt, {}},
    };
    for (const Case& c : cases) {
        const ListedMachineMatch match = matchListedMachine(listed, c.name);
        EXPECT_EQ(match.machine, c.machine) << c.name;
        EXPECT_EQ(match.candidates, c.candidates) << c.name;
        EXPECT_EQ(isMachineNameTaken(listed, c.name), c.machine || !c.candidates.empty())
            << c.name;
    }
}

}  // namespace
}  // namespace brennix
