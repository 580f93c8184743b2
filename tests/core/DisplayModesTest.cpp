/*
 * Checks how the available display sizes are read from a DRM folder. Each case builds a small tree
 * with one folder per entry and expects the modes of the connected connectors merged into one set.
 * When that yields no size, the fixed fallback set is expected instead.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/DisplayModes.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

// One entry of the DRM folder; a connector has a status and a list of modes.
struct Connector {
    std::string name;
    // Without a value the file is not created at all, which differs from an empty file: "card0"
    // has neither file, while the connector without modes has an empty one.
    std::optional<std::string> status;
    std::optional<std::string> modes;
};

TEST(DisplayModesTest, CollectsTheModesOfConnectedConnectors) {
    using Sizes = std::unordered_set<Resolution>;
    struct Case {
        const char* name;
        std::vector<Connector> connectors;
        std::optional<Sizes> expected;  // none: the fixed set
    };
    // A suffix after the height is ignored, so "1920x1080i" gives 1920x1080. Lines such as "0x0",
    // "abc" and "800x" are dropped without spoiling the valid ones beside them.
    const Case cases[] = {
        {"two connected, one disconnected",
         {{"card0", std::nullopt, std::nullopt},
          {"card0-HDMI-A-1", "connected\n", "1920x1080\n1280x720\n1920x1080\n"},
          {"card0-DP-1", "disconnected\n", "3840x2160\n"},
          {"card0-DP-2", "connected\n", "1920x1080\n"}},
         Sizes{{1920, 1080}, {1280, 720}}},
        {"suffixes and malformed modes",
         {{"card1-eDP-1", "connected\n", "2560x1600\n1920x1080i\nx\n0x0\nabc\n800x\n"}},
         Sizes{{2560, 1600}, {1920, 1080}}},
        {"empty tree", {}, std::nullopt},
        {"connected without modes", {{"card0-Virtual-1", "connected\n", ""}}, std::nullopt},
        {"only disconnected", {{"card0-DP-1", "disconnected\n", "3840x2160\n"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case keeps connectors of an earlier one out of the result.
        test::TemporaryDirectory root;
        for (const auto& connector : c.connectors) {
            std::filesystem::create_directory(root / connector.name);
            if (connector.status)
                std::ofstream(root / connector.name / "status") << *connector.status;
            if (connector.modes) std::ofstream(root / connector.name / "modes") << *connector.modes;
        }
        EXPECT_EQ(availableDisplayResolutions(root.path()),
                  c.expected.value_or(fallbackDisplayResolutions()));
    }
}

TEST(DisplayModesTest, TheFixedSetSpansCommonSizes) {
    const auto& sizes = fallbackDisplayResolutions();
    EXPECT_EQ(sizes.size(), 15u);
    EXPECT_TRUE(sizes.contains({640, 480}));
    EXPECT_TRUE(sizes.contains({1366, 768}));
    EXPECT_TRUE(sizes.contains({3840, 2160}));
    test::TemporaryDirectory root;
    // A folder that does not exist leads to the fixed set as well, not to an error.
    EXPECT_EQ(availableDisplayResolutions(root / "missing"), sizes);
}

}  // namespace
}  // namespace brennix
