// A start that QEMU refuses because it cannot open a disk's image: the answer names the disk of
// the machine, with the system's reason, and nothing of QEMU's own text or the host's paths.

#include <gtest/gtest.h>

#include <fstream>

#include "MachineRouteTestSupport.h"
#include "core/BundleLayout.h"
#include "support/CurlQuery.h"

namespace brennix::test {
namespace {

class DiskOpenQemuTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        runMachinesOnQemu();
    }

    std::string q(const std::vector<std::pair<std::string, std::string>>& items) {
        return "?" + curlFormQuery(items);
    }
};

TEST_F(DiskOpenQemuTest, AStartOnALayerThatDoesNotReadNamesTheDisk) {
    // A machine as Quick Create makes it, running on a checkpoint's layer.
    std::filesystem::create_directories(images());
    writeText(images() / "debian.iso", "image");
    for (const std::string& step :
         {"/vm/quick-create" + q({{"name", "vm"}, {"os", "linux"}, {"cpu", "1"}, {"memory", "512"},
                                  {"disk", "1"}, {"image", "debian.iso"}}),
          "/vm/checkpoint/create" + q({{"name", "vm"}, {"checkpoint", "c1"}})}) {
        const auto answer = call(step);
        ASSERT_EQ(answer.value("result", ""), "success") << step << " answered " << answer;
    }
    const auto config = readConfig("vm");
    ASSERT_EQ(config.disks.size(), 1u);
    const auto layer = activeOverlayPath(bundle("vm"), config.disks[0].id);
    ASSERT_TRUE(std::filesystem::exists(layer)) << layer;
    // A qcow2 header whose cluster size QEMU refuses: the file is there and opens, QEMU does
    // not take it.
    {
        std::fstream file(layer, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(20);  // cluster_bits
        file.write("\0\0\0\0", 4);
        ASSERT_TRUE(file.good()) << "the layer could not be changed";
    }

    const auto answer = call("/vm/start" + q({{"name", "vm"}}));
    EXPECT_EQ(answer.value("result", ""), "error") << answer;
    const std::string message = answer.value("message", "");
    EXPECT_EQ(message,
              "Failed to start VM: The disk \"" + config.disks[0].name.str() +
                  "\" could not be opened: Unsupported cluster size: 2^0.");
    EXPECT_EQ(message.find("-blockdev"), std::string::npos) << message;
    EXPECT_EQ(message.find(folder().string()), std::string::npos) << message;
    serveUntil([&] { return library->machineState("vm") == MachineState::stopped; });
    EXPECT_EQ(library->machineState("vm"), MachineState::stopped);
}

}  // namespace
}  // namespace brennix::test
