#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/BundleLayout.h"
#include "platform/image/RasterImage.h"
#include "stores/CheckpointManager.h"
#include "stores/LayerTestFixture.h"
#include "stores/LinkedCloneManager.h"
#include "stores/SnapshotManager.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kCut = 4096;

// An x86 kernel as the boot loader reads it: a boot sector and three setup sectors whose header
// ("HdrS", boot protocol 2.15) states the protected-mode code that follows, 64 KiB of it.
std::string bzImage() {
    constexpr std::size_t kSetup = 4 * 512;
    constexpr std::uint32_t kCode = 64 * 1024;
    std::string kernel(kSetup + kCode, '\x90');
    kernel[0x1f1] = 3;
    for (int index = 0; index < 4; ++index) {
        kernel[0x1f4 + index] = static_cast<char>((kCode / 16) >> (8 * index) & 0xff);
    }
    kernel.replace(0x202, 4, "HdrS");
    kernel[0x206] = 0x0f;
    kernel[0x207] = 0x02;
    return kernel;
}

// A "newc" cpio archive holding one file "init" of `content`, as an initial RAM disk does.
std::string cpioArchive(const std::string& content) {
    std::string archive;
    const auto entry = [&](const std::string& name, const std::string& data, unsigned mode) {
        char header[111];
        std::snprintf(header, sizeof header,
                      "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, mode, 0u,
                      0u, 1u, 0u, static_cast<unsigned>(data.size()), 0u, 0u, 0u, 0u,
                      static_cast<unsigned>(name.size() + 1), 0u);
        archive += std::string(header, 110) + name + '\0';
        archive.resize((archive.size() + 3) / 4 * 4, '\0');
        archive += data;
        archive.resize((archive.size() + 3) / 4 * 4, '\0');
    };
    entry("init", content, 0100755);
    entry("TRAILER!!!", "", 0);
    archive.resize((archive.size() + 511) / 512 * 512, '\0');
    return archive;
}

// The bytes "garbage!" over the whole file, its size kept.
void overwriteWithGarbage(const fs::path& file) {
    const auto size = fs::file_size(file);
    std::string garbage;
    while (garbage.size() < size) garbage += "garbage!";
    garbage.resize(size);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(out.good()) << file;
}

class CopyRecordsTest : public LayerTest {
protected:
    // "lc", a linked clone of a machine made as new ones are (the defaults), with a checkpoint of
    // its own, an icon and a screenshot, booting a kernel and an initial RAM disk in its bundle;
    // and a snapshot of it ("one"). Answers the snapshot's record; `snapshots` is its store.
    Snapshot makeSnapshotOfLinkedClone(std::shared_ptr<SnapshotManager>& snapshots) {
        createDefaultMachine("m");
        EXPECT_TRUE(
            CheckpointManager(lib().openedTarget("m"), lib()).createCheckpoint("c1", "").success);
        EXPECT_TRUE(onWorker([&] {
                        return LinkedCloneManager(lib().openedTarget("m"), lib())
                            .createLinkedClone("lc", false, std::nullopt);
                    }).success);
        EXPECT_TRUE(
            CheckpointManager(lib().openedTarget("lc"), lib()).createCheckpoint("c2", "").success);

        writeText(bundle("lc") / "vmlinuz", bzImage());
        fs::create_directories(bundle("lc") / "boot");
        const fs::path ramdisk = bundle("lc") / "boot" / "initrd.img";
        // Bytes that do not compress, so that the compressed RAM disk is longer than a cut.
        std::string init(100000, '\0');
        std::uint32_t state = 12345;
        for (char& byte : init) {
            state = state * 1103515245 + 12345;
            byte = static_cast<char>(state >> 24);
        }
        writeText(ramdisk, cpioArchive(init));
        const auto gzipped = run("gzip", {"-n", "-S", ".gz", ramdisk.string()});
        EXPECT_EQ(gzipped.exitCode, 0) << gzipped.errorOutput;
        fs::rename(ramdisk.string() + ".gz", ramdisk);
        auto clone = *lib().configRead("lc");
        clone.linuxBootImage.kernel.path = "vmlinuz";
        clone.linuxBootImage.ramdisk.path = "boot/initrd.img";
        saveConfig(clone);

        RasterImage picture{2, 2, std::vector<std::uint8_t>(16, 0x80)};
        EXPECT_TRUE(lib().setBundleIcon(bundle("lc"), picture, std::nullopt).success);
        EXPECT_TRUE(writePNG(picture, screenshotPath(bundle("lc"))).success);

        snapshots = std::make_shared<SnapshotManager>(lib().openedTarget("lc"), lib());
        Snapshot snapshot;
        snapshot.id = common::UUID::random();
        snapshot.name = "one";
        const auto taken = onWorker([&] { return snapshots->createSnapshot(snapshot); });
        EXPECT_TRUE(taken.success) << taken.message;
        EXPECT_TRUE(snapshots->addSnapshot(snapshot).success);
        return snapshot;
    }

    fs::path copyOf(const Snapshot& snapshot) const {
        return snapshotBundlePath(snapshotDirectory(folder(), "lc"), snapshot.id);
    }

    // Every regular file of the copy, by its path in it.
    static std::vector<fs::path> filesOf(const fs::path& copy) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(copy)) {
            if (entry.is_regular_file()) files.push_back(entry.path().lexically_relative(copy));
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

// A copy is whole only when every record it carries reads by its own reader, not its
// configuration alone: a snapshot with any one of the files found in it overwritten by garbage
// of the same size (so that its list of files still agrees) is refused by a restore, which
// names the file, and the machine stays as it was. Only files whose bytes have no form to
// judge are taken as they are: a disk's raw image, and the machine identifier (any 16 bytes are
// one); and those whose damage leaves the machine whole: the copy's list record, which is the
// list's (the start-up sweep records a copy whose record does not read under a name of its own),
// and the icon and screenshot, which a display does without. The boot files are judged by their
// header and archive form (see below).
TEST_F(CopyRecordsTest, ASnapshotWithAnyRecordOverwrittenIsNotRestored) {
    std::shared_ptr<SnapshotManager> snapshots;
    const Snapshot snapshot = makeSnapshotOfLinkedClone(snapshots);
    const fs::path copy = copyOf(snapshot);
    const TemporaryDirectory aside;
    const auto files = filesOf(copy);
    // What the report named: a copy's checkpoint list and its record of origin are among them.
    ASSERT_TRUE(std::count(files.begin(), files.end(), fs::path("checkpoints/checkpoints.json")));
    ASSERT_TRUE(std::count(files.begin(), files.end(), fs::path("origin.json")));
    const auto machine = treeOf(bundle("lc"));
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        if (isDiskImageFileName(name) || name == kMachineIdentifierFileName || name == "vmlinuz" ||
            name == "initrd.img" || name == kCopyRecordFileName || name == kIconFileName ||
            name == kScreenshotFileName) {
            continue;
        }
        SCOPED_TRACE(file.string());
        const fs::path original = aside.path() / "original";
        fs::copy_file(copy / file, original, fs::copy_options::overwrite_existing);
        overwriteWithGarbage(copy / file);

        const auto result = onWorker([&] { return snapshots->restoreSnapshot(snapshot); });

        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.starts_with("Restore error: the snapshot 'one' is not whole: "))
            << result.message;
        EXPECT_NE(result.message.find("\"" + file.string() + "\""), std::string::npos)
            << result.message;
        EXPECT_EQ(treeOf(bundle("lc")), machine);
        fs::copy_file(original, copy / file, fs::copy_options::overwrite_existing);
        if (HasFatalFailure()) return;
    }
    const auto whole = onWorker([&] { return snapshots->restoreSnapshot(snapshot); });
    EXPECT_TRUE(whole.success) << whole.message;
}

// A copy made before copies carried their list of files is judged by what its files hold: its
// records by their readers, and the kernel and initial RAM disk its configuration names by what
// the boot loader needs of them. Cut to 4 KiB, the kernel holds less than its header states and
// the compressed RAM disk ends inside its data; a record overwritten by garbage does not decode;
// a folder or a named pipe in place of a record or the kernel is no file to read: the restore
// is refused with the file and why, and the machine stays as it was. Whole, the old copy is
// restored.
TEST_F(CopyRecordsTest, ACopyMadeBeforeManifestsIsJudgedByItsBootFilesAndRecords) {
    std::shared_ptr<SnapshotManager> snapshots;
    const Snapshot snapshot = makeSnapshotOfLinkedClone(snapshots);
    const fs::path copy = copyOf(snapshot);
    fs::remove(copyManifestPath(copy));
    const TemporaryDirectory aside;
    const auto machine = treeOf(bundle("lc"));
    const std::string kernelSize = std::to_string(fs::file_size(copy / "vmlinuz"));
    enum class Damage { cutTo4KiB, garbage, folder, namedPipe };
    struct Case {
        fs::path file;
        Damage damage;
        std::string why;
    };
    const std::vector<Case> cases{
        {"vmlinuz", Damage::cutTo4KiB,
         "its kernel file \"vmlinuz\" holds 4096 bytes, not the " + kernelSize +
             " its kernel header states"},
        {"boot/initrd.img", Damage::cutTo4KiB,
         "its initial RAM disk file \"boot/initrd.img\" ends inside its compressed data (cut "
         "short)"},
        {"checkpoints/checkpoints.json", Damage::garbage,
         "its \"checkpoints/checkpoints.json\" does not read"},
        {"origin.json", Damage::garbage, "its \"origin.json\" does not read"},
        {"NVRAM", Damage::garbage,
         "its \"NVRAM\" is not a firmware variable store (no volume header)"},
        {"checkpoints/checkpoints.json", Damage::folder,
         "its \"checkpoints/checkpoints.json\" cannot be read"},
        {"origin.json", Damage::namedPipe, "its \"origin.json\" cannot be read"},
        {"vmlinuz", Damage::namedPipe, "its kernel file \"vmlinuz\" cannot be read"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.file.string() + " " + std::to_string(static_cast<int>(test.damage)));
        const fs::path original = aside.path() / "original";
        const fs::path path = copy / test.file;
        switch (test.damage) {
            case Damage::cutTo4KiB:
                fs::copy_file(path, original, fs::copy_options::overwrite_existing);
                fs::resize_file(path, kCut);
                break;
            case Damage::garbage:
                fs::copy_file(path, original, fs::copy_options::overwrite_existing);
                overwriteWithGarbage(path);
                break;
            case Damage::folder:
                spoilFile(path, original, Spoil::folder);
                break;
            case Damage::namedPipe:
                spoilFile(path, original, Spoil::namedPipe);
                break;
        }

        const auto result = onWorker([&] { return snapshots->restoreSnapshot(snapshot); });

        EXPECT_FALSE(result.success);
        EXPECT_TRUE(result.message.starts_with("Restore error: the snapshot 'one' is not whole: " +
                                               test.why))
            << result.message;
        EXPECT_EQ(treeOf(bundle("lc")), machine);
        fs::remove_all(path);
        fs::rename(original, path);
    }
    const auto whole = onWorker([&] { return snapshots->restoreSnapshot(snapshot); });
    EXPECT_TRUE(whole.success) << whole.message;
    EXPECT_EQ(readText(bundle("lc") / "vmlinuz"), bzImage());
}

}  // namespace
}  // namespace brennix::test
