/*
 * Checks disk layer handling against real image files in a temporary bundle. The fixture lays down
 * a sparse raw base; tests build overlays on it with createOverlay, read them back through info,
 * open them as layers, or spoil copies of them to see the check fail. Failures are compared as
 * message text that errorOf takes from a DiskImageError. The BlockdevNodesTest cases touch no
 * files and compare JSON as literal text, so the order of keys counts there.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/diskimage/DiskImageInfo.h"
#include "platform/diskimage/DiskStack.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

const std::string kDisk = "6F1C2A3B-0D4E-4F5A-8B6C-7D8E9FA0B1C2";
const std::string kCheckpoint = "0A1B2C3D-4E5F-4061-8273-9485A6B7C8D9";

// Gives the file its length without writing data, so a gigabyte costs almost no disk space. The
// ASSERT macros leave only this helper, but gtest skips the test body when one of them fails
// during SetUp.
void makeSparseFile(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Only DiskImageError is turned into text; another exception type escapes and fails the test. Work
// that succeeds yields "no error", which reads clearly in a failed comparison.
std::string errorOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const DiskImageError& error) {
        return error.what();
    }
    return "no error";
}

class DiskStackTest : public ::testing::Test {
protected:
    // Has to stay the first member: the paths below are built from it in declaration order, and it
    // is destroyed after them.
    TemporaryDirectory temporary;
    fs::path bundle = temporary / "vm.zelk";
    fs::path base = bundle / (kDisk + ".img");
    fs::path active = bundle / "checkpoints" / ("active-" + kDisk + ".asif");

    void SetUp() override {
        // Also creates the bundle directory itself, which the base image needs. Nothing is put at
        // the active path, because createOverlay refuses an existing file.
        fs::create_directories(bundle / "checkpoints");
        makeSparseFile(base, 1'000'000'000);
    }

    DiskStack baseStack() const {
        return {{DiskLayer::open(base, DiskFormat::raw, DiskOpenMode::readOnly)}};
    }
};

// A user whose environment names a locale that is not installed still gets disk work done.
TEST_F(DiskStackTest, ALocaleNamedButNotInstalledDoesNotStopDiskWork) {
    const char* previous = std::getenv("LC_ALL");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string kept = previous ? previous : "";
    ::setenv("LC_ALL", "xx_XX.UTF-8", 1);
    // EXPECT rather than ASSERT: a wrong size must not return before the variable is restored for
    // the tests that follow.
    EXPECT_EQ(info(base, DiskFormat::raw).virtualSize, 1'000'000'000u);
    if (previous) {
        ::setenv("LC_ALL", kept.c_str(), 1);
    } else {
        ::unsetenv("LC_ALL");
    }
}

TEST_F(DiskStackTest, InfoOfARawImageGivesItsSize) {
    const auto answer = info(base, DiskFormat::raw);
    EXPECT_EQ(answer.virtualSize, 1'000'000'000u);
    EXPECT_EQ(answer.format, DiskFormat::raw);
    EXPECT_EQ(answer.backingFile, std::nullopt);
    ASSERT_TRUE(answer.allocatedSize.has_value());
    // 1u << 20 is 1048576 bytes, far below the virtual size of 1000000000, so this tells allocated
    // blocks apart from file length.
    EXPECT_LT(*answer.allocatedSize, 1u << 20);
}

TEST_F(DiskStackTest, InfoOfAMissingImageFails) {
    EXPECT_EQ(errorOf([&] {
                  info(bundle / "none.img", DiskFormat::raw);
              }).rfind("qemu-img info failed: ", 0),
              0u);
}

TEST_F(DiskStackTest, AnOverlayOnARawBaseNamesItsBackingRelatively) {
    const auto stack = createOverlay(baseStack(), active);

    ASSERT_EQ(stack.layers.size(), 2u);
    EXPECT_EQ(stack.layers.back(), (DiskLayer{active, DiskFormat::qcow2, false}));
    const auto overlay = info(active, DiskFormat::qcow2);
    EXPECT_EQ(overlay.virtualSize, 1'000'000'000u);
    // A relative backing name is resolved from the overlay's own directory: from checkpoints, one
    // step up leads to the base.
    EXPECT_EQ(overlay.backingFile, "../" + kDisk + ".img");
    EXPECT_EQ(overlay.backingFormat, "raw");

    // A sealed layer under a new active overlay: the overlay points at its neighbour.
    const auto sealed = bundle / "checkpoints" / (kCheckpoint + "-" + kDisk + ".asif");
    // The rename stays inside checkpoints, so the "../" backing name in the header still leads to
    // the base. It also frees the active path for the second createOverlay.
    fs::rename(active, sealed);
    const DiskStack lower{
        {stack.layers[0], DiskLayer::open(sealed, DiskFormat::qcow2, DiskOpenMode::readOnly)}};
    createOverlay(lower, active);
    const auto top = info(active, DiskFormat::qcow2);
    EXPECT_EQ(top.backingFile, kCheckpoint + "-" + kDisk + ".asif");
    EXPECT_EQ(top.backingFormat, "qcow2");
}

TEST_F(DiskStackTest, AnOverlayNeverReplacesAnExistingFile) {
    std::ofstream(active) << "keep";
    EXPECT_EQ(errorOf([&] { createOverlay(baseStack(), active); }),
              "Cannot create disk layer \"" + active.string() + "\": File exists");
    EXPECT_EQ(readFile(active), "keep");
}

TEST_F(DiskStackTest, AFailedOverlayCreationReportsQemuImgAndLeavesNoFile) {
    // The stack is made before the base is removed, since opening a missing layer would already
    // throw here.
    const auto stack = baseStack();
    fs::remove(base);
    const auto message = errorOf([&] { createOverlay(stack, active); });
    EXPECT_EQ(message.rfind("qemu-img create failed: ", 0), 0u) << message;
    EXPECT_NE(message.find(kDisk + ".img"), std::string::npos) << message;
    EXPECT_FALSE(fs::exists(active));
}

TEST_F(DiskStackTest, OpeningChecksEachLayer) {
    const auto link = bundle / "link.img";
    // The link leads to a good raw image, so the refusal comes from the link itself and not from
    // its target.
    fs::create_symlink(base, link);
    const auto shortFile = bundle / "short.asif";
    // Two bytes are fewer than the four of the qcow2 magic, so this covers a file too short to
    // compare.
    std::ofstream(shortFile) << "QF";
    const auto foreign = bundle / "foreign.asif";
    std::ofstream(foreign) << "shdw and more bytes of another format";
    createOverlay(baseStack(), active);

    struct Case {
        fs::path path;
        DiskFormat format;
        std::string reason;  // empty: opens
    };
    const std::vector<Case> cases{
        {bundle / "none.img", DiskFormat::raw, "No such file or directory"},
        {link, DiskFormat::raw, "not a regular file"},
        {bundle / "checkpoints", DiskFormat::raw, "not a regular file"},
        {foreign, DiskFormat::qcow2, "not a qcow2 image"},
        {shortFile, DiskFormat::qcow2, "not a qcow2 image"},
        {base, DiskFormat::qcow2, "not a qcow2 image"},
        {foreign, DiskFormat::raw, ""},  // a raw layer is never probed
        {active, DiskFormat::qcow2, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.path.string());
        if (entry.reason.empty()) {
            EXPECT_EQ(DiskLayer::open(entry.path, entry.format, DiskOpenMode::automatic),
                      (DiskLayer{entry.path, entry.format, false}));
            EXPECT_EQ(DiskLayer::open(entry.path, entry.format, DiskOpenMode::readOnly),
                      (DiskLayer{entry.path, entry.format, true}));
        } else {
            EXPECT_EQ(
                errorOf([&] { DiskLayer::open(entry.path, entry.format, DiskOpenMode::readOnly); }),
                "Cannot open disk layer \"" + entry.path.string() + "\": " + entry.reason);
        }
    }
}

TEST_F(DiskStackTest, AppendingGivesTheLongerStackAndLayersHaveNoIdentifier) {
    const auto stack = baseStack();
    const DiskLayer top{active, DiskFormat::qcow2, false};
    const auto longer = appending(stack, top);
    EXPECT_EQ(stack.layers.size(), 1u);
    EXPECT_EQ(longer.layers, (std::vector<DiskLayer>{stack.layers[0], top}));
    EXPECT_EQ(layerUUID(top), std::nullopt);
}

// ordered_json dumps keys in the order they were inserted, which makes the text comparable with a
// literal; the plain json type would sort them.
std::vector<std::string> dumped(const std::vector<nlohmann::ordered_json>& nodes) {
    std::vector<std::string> texts;
    for (const auto& node : nodes) texts.push_back(node.dump());
    return texts;
}

// "qemu-img check" judges a layer on its own, whatever its name holds and whether the images
// below it are there: a whole one passes, one cut short or with its header overwritten does not.
TEST_F(DiskStackTest, ALayerIsCheckedOnItsOwn) {
    // Commas, colons and a json: prefix have a meaning in QEMU image names, so this file is
    // misread if its name is parsed instead of taken as a plain path.
    const fs::path odd = bundle / "checkpoints" / "a,b:c json:{";
    createOverlay(baseStack(), active);
    fs::copy_file(active, odd);
    // Comes after createOverlay, which needs the base. From here on a check that opened the
    // backing file would fail.
    fs::remove(base);
    EXPECT_EQ(qcow2CheckFailure(active), std::nullopt);
    EXPECT_EQ(qcow2CheckFailure(odd), std::nullopt);

    const struct {
        const char* label;
        std::function<void(const fs::path&)> spoil;
    } cases[] = {
        {"cut short", [](const fs::path& image) { fs::resize_file(image, 1024); }},
        {"header overwritten",
         [](const fs::path& image) {
             // Opening for in and out keeps the existing content; out alone would truncate the
             // file. The eight bytes replace the magic and the version number that follows it.
             std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
             file.write("garbage!", 8);
         }},
        {"empty", [](const fs::path& image) { fs::resize_file(image, 0); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        const fs::path spoiled = bundle / "spoiled.asif";
        // copy_file throws when the target exists, so the copy of the previous round has to go; in
        // the first round remove finds nothing and just returns false.
        fs::remove(spoiled);
        fs::copy_file(active, spoiled);
        entry.spoil(spoiled);
        const auto failure = qcow2CheckFailure(spoiled);
        ASSERT_TRUE(failure.has_value());
        EXPECT_TRUE(failure->starts_with("qemu-img check ")) << *failure;
    }
    EXPECT_TRUE(qcow2CheckFailure(bundle / "none.asif").has_value());
}

// Each layer gives two nodes, the file and the format on top of it: layer 1 becomes d0-1f and
// d0-1, and its backing is d0-0, the format node of the layer below. The read-only key appears
// only for read-only layers.
TEST(BlockdevNodesTest, AThreeLayerStackNamesEveryBackingExplicitly) {
    const std::string bundle = "/VMs/vm.zelk";
    const DiskStack stack{{
        {bundle + "/D.img", DiskFormat::raw, true},
        {bundle + "/checkpoints/C-D.asif", DiskFormat::qcow2, true},
        {bundle + "/checkpoints/active-D.asif", DiskFormat::qcow2, false},
    }};
    EXPECT_EQ(
        dumped(blockdevNodes(stack, "d0")),
        (std::vector<std::string>{
            R"({"driver":"file","filename":"/VMs/vm.zelk/D.img","node-name":"d0-0f","read-only":true})",
            R"({"driver":"raw","file":"d0-0f","node-name":"d0-0","read-only":true})",
            R"({"driver":"file","filename":"/VMs/vm.zelk/checkpoints/C-D.asif","node-name":"d0-1f","read-only":true})",
            R"({"driver":"qcow2","file":"d0-1f","backing":"d0-0","node-name":"d0-1","read-only":true})",
            R"({"driver":"file","filename":"/VMs/vm.zelk/checkpoints/active-D.asif","node-name":"d0-2f"})",
            R"({"driver":"qcow2","file":"d0-2f","backing":"d0-1","node-name":"d0-2"})",
        }));
    EXPECT_EQ(topNodeName(stack, "d0"), "d0-2");
}

TEST(BlockdevNodesTest, ReadOnlyTopsAndBottomOverlays) {
    struct Case {
        const char* name;
        DiskStack stack;
        std::vector<std::string> expected;
    };
    // The raw base has no backing key at all, whereas a qcow2 layer at the bottom carries an
    // explicit null, which tells QEMU not to open a backing file that the header may name.
    const std::vector<Case> cases{
        {"a base alone, writable",
         {{{"/b/D.img", DiskFormat::raw, false}}},
         {R"({"driver":"file","filename":"/b/D.img","node-name":"d1-0f"})",
          R"({"driver":"raw","file":"d1-0f","node-name":"d1-0"})"}},
        {"a sealed top opened read-only",
         {{{"/b/D.img", DiskFormat::raw, true}, {"/b/C-D.asif", DiskFormat::qcow2, true}}},
         {R"({"driver":"file","filename":"/b/D.img","node-name":"d1-0f","read-only":true})",
          R"({"driver":"raw","file":"d1-0f","node-name":"d1-0","read-only":true})",
          R"({"driver":"file","filename":"/b/C-D.asif","node-name":"d1-1f","read-only":true})",
          R"({"driver":"qcow2","file":"d1-1f","backing":"d1-0","node-name":"d1-1","read-only":true})"}},
        {"a qcow2 layer at the bottom has no backing",
         {{{"/b/x,y=\"z\".asif", DiskFormat::qcow2, false}}},
         {R"({"driver":"file","filename":"/b/x,y=\"z\".asif","node-name":"d1-0f"})",
          R"({"driver":"qcow2","file":"d1-0f","backing":null,"node-name":"d1-0"})"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(dumped(blockdevNodes(entry.stack, "d1")), entry.expected);
    }
}

}  // namespace
}  // namespace brennix
