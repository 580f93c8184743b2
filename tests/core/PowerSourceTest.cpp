/*
 * Checks how the host's battery and its charge are read from a power-supply folder. Each case is
 * written out as real folders and attribute files in a fresh temporary directory, and both
 * functions under test then read that same tree.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/PowerSource.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

// One entry of the power-supply folder and its attribute files.
struct Source {
    std::string name;
    std::map<std::string, std::string> attributes;
};

// A battery whose scope is "Device" does not count, while one with no scope file does. The level
// comes from the now and full pair when that is usable, otherwise from capacity: 45000000 of
// 50000000 gives 90, and 2 of 3 gives 66, not 67. A full value of 0 cannot be divided by, so that
// case falls back to capacity, 60.
TEST(PowerSourceTest, FindsTheBatteryAndItsCharge) {
    const Source mains{"AC", {{"type", "Mains"}, {"scope", "System"}, {"online", "1"}}};
    struct Case {
        const char* name;
        std::vector<Source> sources;
        bool battery;
        // Empty means no level could be read, which can happen with a battery present, as in the
        // last case.
        std::optional<int> level;
    };
    const Case cases[] = {
        {"battery by energy",
         {mains,
          {"BAT0",
           {{"type", "Battery"},
            {"scope", "System"},
            {"energy_now", "45000000"},
            {"energy_full", "50000000"}}}},
         true,
         90},
        {"only mains", {mains}, false, std::nullopt},
        {"only a device's battery",
         {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "55"}}}},
         false,
         std::nullopt},
        {"only capacity", {{"BAT1", {{"type", "Battery"}, {"capacity", "77"}}}}, true, 77},
        {"charge rounded down",
         {{"BAT0", {{"type", "Battery"}, {"charge_now", "2"}, {"charge_full", "3"}}}},
         true,
         66},
        {"empty energy falls back to capacity",
         {{"BAT0",
           {{"type", "Battery"}, {"energy_now", "10"}, {"energy_full", "0"}, {"capacity", "60"}}}},
         true,
         60},
        {"first in name order",
         {{"BAT1", {{"type", "Battery"}, {"capacity", "10"}}},
          {"BAT0", {{"type", "Battery"}, {"energy_now", "45"}, {"energy_full", "50"}}}},
         true,
         90},
        {"unreadable numbers",
         {{"BAT0",
           {{"type", "Battery"},
            {"capacity", "full"},
            {"energy_now", "-5"},
            {"energy_full", "50"}}}},
         true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory root;
        // Folders are made in the order listed, so the name-order case creates BAT1 first and
        // still expects BAT0's 90.
        for (const auto& source : c.sources) {
            std::filesystem::create_directory(root / source.name);
            for (const auto& [attribute, value] : source.attributes) {
                // The newline ends each value, so the reader has to accept numbers and words
                // followed by one.
                std::ofstream(root / source.name / attribute) << value << "\n";
            }
        }
        EXPECT_EQ(hasInternalBattery(root.path()), c.battery);
        EXPECT_EQ(hostBatteryLevel(root.path()), c.level);
    }
}

TEST(PowerSourceTest, AMissingFolderHasNoBattery) {
    test::TemporaryDirectory root;
    EXPECT_FALSE(hasInternalBattery(root / "missing"));
    EXPECT_EQ(hostBatteryLevel(root / "missing"), std::nullopt);
}

}  // namespace
}  // namespace brennix
