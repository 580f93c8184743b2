/*
 * Checks how the disk space of a machine's bundle is measured and labelled. The tests create real
 * files in temporary folders. How many blocks a sparse image takes is up to the file system, so
 * allocated sizes are checked against bounds, while configured sizes and checkpoint overlay totals
 * are exact. Disk images are found by the disk's identifier, overlays by their name pattern or by
 * the checkpoint list in the bundle.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "core/DiskUsage.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// The size is in GB, as the configured totals below show. Giving a path makes an external disk,
// which the usage of the bundle leaves out.
Disk makeDisk(std::int64_t size, std::optional<std::string> path = std::nullopt) {
    Disk disk = Disk::initDefault();
    disk.size = size;
    if (path) {
        disk.path = *path;
        disk.bookmark = std::vector<std::uint8_t>{'b'};
    }
    return disk;
}

// A sparse file of `length` bytes whose first `written` bytes hold data.
void writeSparseFile(const std::filesystem::path& path, std::int64_t length, std::int64_t written) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file sets its length without writing data, which leaves a hole wherever the
    // file system supports sparse files.
    ASSERT_EQ(ftruncate(fd, length), 0);
    const std::string data(static_cast<std::size_t>(written), 'x');
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    // A file system may put off allocating blocks until data is written back, so without this the
    // measured size could still be too small.
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

void writeBytes(const std::filesystem::path& path, std::size_t count) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the caller measures it.
    std::ofstream(path) << std::string(count, 'a');
}

TEST(DiskUsageTest, CountsTheImagesInsideTheBundle) {
    test::TemporaryDirectory bundle;
    const Disk a = makeDisk(64);
    const Disk external = makeDisk(100, (bundle / "elsewhere.img").string());
    const Disk withoutImage = makeDisk(10);
    const Disk notRegular = makeDisk(5);
    writeSparseFile(bundle / (a.id.toString() + ".img"), 64'000'000'000, kMiB);
    // This image lies inside the bundle and holds data, yet it must not be counted, because its
    // disk has a path of its own.
    writeSparseFile(bundle / "elsewhere.img", kMiB, kMiB);
    // A folder or a symbolic link in place of an image allocates nothing.
    std::filesystem::create_directory(bundle / (notRegular.id.toString() + ".img"));
    const std::vector<Disk> disks{a, external, withoutImage, notRegular};

    const auto usage = computeDiskUsage(disks, bundle.path());
    // The external disk's 100 GB are left out. A disk with a missing image or a folder in its
    // place still counts with its configured size, which gives 79.
    EXPECT_EQ(usage.configuredGB, 64 + 10 + 5);
    EXPECT_GE(usage.allocatedBytes, kMiB);
    // The image is 64 GB long but holds only 1 MiB of data, so a total near its length would mean
    // that the logical size was counted.
    EXPECT_LT(usage.allocatedBytes, 64'000'000'000.0);

    const auto sizes = allocatedDiskSizes(disks, bundle.path());
    // Disks without a measurable image have no entry at all, not an entry of zero.
    ASSERT_EQ(sizes.size(), 1u);
    ASSERT_TRUE(sizes.contains(a.id));
    EXPECT_EQ(static_cast<double>(sizes.at(a.id)), usage.allocatedBytes);
}

TEST(DiskUsageTest, DoesNotFollowASymbolicLinkToAnImage) {
    test::TemporaryDirectory bundle;
    const Disk disk = makeDisk(8);
    writeSparseFile(bundle / "target.img", kMiB, kMiB);
    std::filesystem::create_symlink(bundle / "target.img", bundle / (disk.id.toString() + ".img"));
    // Nothing is allocated through the link, but the disk's 8 GB stay in the configured total.
    EXPECT_EQ(computeDiskUsage({disk}, bundle.path()), (DiskUsageResult{0, 8}));
    EXPECT_TRUE(allocatedDiskSizes({disk}, bundle.path()).empty());
}

// Allocated and logical sizes of a regular file stay apart; a link or a folder has neither.
TEST(DiskUsageTest, MeasuresRegularFilesOnly) {
    test::TemporaryDirectory folder;
    writeSparseFile(folder / "sparse.img", 64 * kMiB, kMiB);
    EXPECT_EQ(regularFileLogicalSize(folder / "sparse.img"), 64 * kMiB);
    const auto allocated = regularFileAllocatedBytes(folder / "sparse.img");
    ASSERT_TRUE(allocated);
    EXPECT_GE(*allocated, kMiB);
    EXPECT_LT(*allocated, 64 * kMiB);
    std::filesystem::create_symlink(folder / "sparse.img", folder / "link.img");
    // The link points to the file measured just above, so an empty result shows that the link
    // itself was examined.
    EXPECT_FALSE(regularFileLogicalSize(folder / "link.img"));
    EXPECT_FALSE(regularFileAllocatedBytes(folder / "link.img"));
    EXPECT_FALSE(regularFileLogicalSize(folder.path()));
    EXPECT_FALSE(regularFileAllocatedBytes(folder / "missing.img"));
}

// Only visible "active-*" entries with exactly the extension ".asif", sorted by name.
TEST(DiskUsageTest, ListsActiveOverlays) {
    test::TemporaryDirectory folder;
    for (const char* name : {"active-b.asif", "active-a.asif", ".active-c.asif",
                             "active-d.asif.bak", "layer.asif", "active-e.img"}) {
        writeBytes(folder / name, 1);
    }
    EXPECT_EQ(
        activeOverlayFiles(folder.path()),
        (std::vector<std::filesystem::path>{folder / "active-a.asif", folder / "active-b.asif"}));
    // A missing folder gives an empty list, not an error.
    EXPECT_TRUE(activeOverlayFiles(folder / "missing").empty());
}

TEST(DiskUsageTest, FixedDecimalTextUsesAFullStopWithoutGrouping) {
    EXPECT_EQ(fixedDecimalText(85.1, 1), "85.1");
    EXPECT_EQ(fixedDecimalText(51.23456789, 2), "51.23");
    EXPECT_EQ(fixedDecimalText(0, 1), "0.0");
    EXPECT_EQ(fixedDecimalText(1234567.0, 1), "1234567.0");  // no grouping
}

// Bytes are divided by 1,000,000,000 and rounded to one decimal: 12345678901 gives 12.3, and
// 1999999999 rounds up to 2.0. The configured size is printed as a whole number.
TEST(DiskUsageTest, LabelsUsageInDecimalGigabytes) {
    struct Case {
        std::int64_t configuredGB;
        double allocatedBytes;
        const char* expected;
    };
    const Case cases[] = {
        {64, 12345678901, "12.3 / 64 GB"},
        {40, 0, "0.0 / 40 GB"},
        {2, 1999999999, "2.0 / 2 GB"},
        {1000, 1.25e12, "1250.0 / 1000 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(diskUsageLabel(c.configuredGB, c.allocatedBytes), c.expected);
    }
}

TEST(DiskUsageTest, CountsCheckpointOverlays) {
    // The object is left open on purpose: each case appends its layers, or only the closing brace.
    // The layer text below works the same way and still needs its file name.
    const std::string checkpoint =
        R"({"id":"6F1C2E3A-0B4D-4C5E-8F60-718293A4B5C6","name":"c","notes":"","favorite":false,)"
        R"("date":"2026-03-01T10:15:30Z")";
    const std::string layer = R"({"diskId":"0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9",)";
    // Only the first two count as active overlays, 1000 + 500 = 1500 bytes. The "L" files count
    // only when a layer names them.
    const std::map<std::string, std::size_t> overlays{
        {"active-A.asif", 1000}, {"active-B.asif", 500}, {".active-x.asif", 700},
        {"active-C.img", 300},   {"L1.asif", 10},        {"L2.asif", 20}};
    struct Case {
        const char* name;
        std::optional<std::string> list;  // none: no "checkpoints" folder
        std::optional<double> expected;   // none: the failure names the list
    };
    // A checkpoint whose layers are absent, null or empty counts the active overlays, so two of
    // them give 2 × 1500 = 3000. As soon as it has a layer, only the named files count: 10 + 20 =
    // 30, and a layer without a usable file adds 0.
    const Case cases[] = {
        {"no folder", std::nullopt, 0},
        {"no list file", "", 0},
        {"two checkpoints without layers count the active overlays twice",
         "[" + checkpoint + R"(,"layers":[]},)" + checkpoint + "}]", 3000},
        {"layers name their files; a missing one adds nothing",
         "[" + checkpoint + R"(,"layers":[)" + layer + R"("overlayFilename":"L1.asif"},)" + layer +
             R"("overlayFilename":"L2.asif"},)" + layer + R"("overlayFilename":"gone.asif"}]}])",
         30},
        {"a layer name that leaves the folder adds nothing",
         "[" + checkpoint + R"(,"layers":[)" + layer + R"("overlayFilename":"../x"}]}])", 0},
        {"a layer without a name adds nothing",
         "[" + checkpoint + R"(,"layers":[{"overlayFilename":null}]}])", 0},
        {"null layers mean none", "[" + checkpoint + R"(,"layers":null}])", 1500},
        {"an empty list", "[]", 0},
        {"not JSON", "{", std::nullopt},
        {"an object instead of a list", R"({"layers":[]})", std::nullopt},
        {"a checkpoint that is not an object", "[1]", std::nullopt},
        {"a malformed identifier", R"([{"id":"not-a-uuid"}])", std::nullopt},
        {"a favourite that is not a boolean", R"([{"favorite":"yes"}])", std::nullopt},
        {"a layer identifier that is not a UUID",
         R"([{"layers":[{"diskId":"x","overlayFilename":"L1.asif"}]}])", std::nullopt},
        {"a layer name that is not text", R"([{"layers":[{"overlayFilename":5}]}])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory bundle;
        // This is the target of the "../x" layer: if that name were followed, the case would give
        // 50 and not 0.
        writeBytes(bundle / "x", 50);
        if (c.list) {
            const auto folder = bundle / "checkpoints";
            std::filesystem::create_directory(folder);
            for (const auto& [name, size] : overlays) writeBytes(folder / name, size);
            // A folder named like an overlay is not a file.
            std::filesystem::create_directory(folder / "active-D.asif");
            // An empty text stands for a folder with overlays but no list file, which is different
            // from having no folder at all.
            if (!c.list->empty()) std::ofstream(folder / "checkpoints.json") << *c.list;
        }
        const auto counted = checkpointsAllocatedBytes(bundle.path());
        if (c.expected) {
            // A failure becomes an empty optional, so it shows as a mismatch with its message and
            // the result is not dereferenced.
            EXPECT_EQ(counted.ok() ? std::optional<double>(*counted) : std::nullopt, c.expected)
                << counted.message();
        } else {
            EXPECT_NE(counted.message().find((bundle / "checkpoints" / "checkpoints.json").string()),
                      std::string::npos)
                << counted.message();
        }
    }
}

}  // namespace
}  // namespace brennix
