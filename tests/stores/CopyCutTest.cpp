#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/BundleLayout.h"
#include "core/SecurityBookmarks.h"
#include "stores/CheckpointManager.h"
#include "stores/LayerTestFixture.h"
#include "stores/Leftovers.h"
#include "stores/LinkedCloneManager.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/TemporaryDirectory.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// A qcow2 image begins with these bytes.
constexpr std::string_view kQcow2Magic = "QFI\xfb";

std::string readBytes(const fs::path& file, std::uintmax_t count) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// One regular file of a copy, as found on disk.
struct FoundFile {
    std::string path;  // relative to the copy
    std::uintmax_t size = 0;
    bool qcow2 = false;
};

// Every regular file under `copy`, in path order.
std::vector<FoundFile> filesOf(const fs::path& copy) {
    std::vector<FoundFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
        if (!entry.is_regular_file()) continue;
        files.push_back({entry.path().lexically_relative(copy).string(), entry.file_size(),
                         readBytes(entry.path(), kQcow2Magic.size()) == kQcow2Magic});
    }
    std::sort(files.begin(), files.end(),
              [](const FoundFile& a, const FoundFile& b) { return a.path < b.path; });
    return files;
}

// What a copy is and what is done with one.
struct CopyKind {
    std::string label;
    // Makes the copy of machine "m"; answers its folder.
    std::function<fs::path()> make;
    // Uses the copy as only a whole copy may be used; answers the operation's message and
    // whether it succeeded.
    std::function<std::pair<bool, std::string>()> use;
    // The message a refusal of `use` begins with.
    std::string refusal;
    // The list file that records the copy, and a text of that list without the copy's record.
    fs::path list;
    std::function<std::string(const std::string&)> withoutCopy;
};

class CopyCutTest : public LayerTest {
protected:
    static constexpr std::int64_t kData = 4 * kMiB;

    // "m" as a new machine is made (the defaults), with a checkpoint, so that its disk's state
    // is a qcow2 overlay over the raw base, and data written through that overlay.
    Disk makeMachineWithCheckpoint() {
        const Disk disk = createDefaultMachine("m").disks.front();
        EXPECT_TRUE(
            CheckpointManager(lib().openedTarget("m"), lib()).createCheckpoint("c1", "").success);
        writePattern(activeOverlayPath(bundle("m"), disk.id), "qcow2", 0, kData, 0xa1);
        return disk;
    }

    // The machine's disk as the guest reads it, through its chain.
    void keepDiskBytes(const Disk& disk, const fs::path& reference) {
        const auto result =
            run("qemu-img", {"convert", "-f", "qcow2", "-O", "qcow2",
                             activeOverlayPath(bundle("m"), disk.id).string(), reference.string()});
        ASSERT_EQ(result.exitCode, 0) << result.errorOutput;
    }
    ::testing::AssertionResult sameDiskBytes(const Disk& disk, const fs::path& reference) {
        const auto result =
            run("qemu-img", {"compare", "-f", "qcow2", "-F", "qcow2", reference.string(),
                             activeOverlayPath(bundle("m"), disk.id).string()});
        if (result.exitCode == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the machine's disk reads otherwise: " << result.output << result.errorOutput;
    }

    // A snapshot of "m" named `name`, taken through `snapshots` and used by `use`.
    CopyKind snapshotKind(
        const std::shared_ptr<SnapshotManager>& snapshots, const std::string& label,
        const std::string& name, const std::string& refusal,
        const std::function<std::pair<bool, std::string>(SnapshotManager&, const Snapshot&)>& use) {
        Snapshot snapshot;
        snapshot.id = common::UUID::random();
        snapshot.name = name;
        return {
            label,
            [=, this] {
                EXPECT_TRUE(onWorker([&] { return snapshots->createSnapshot(snapshot); }).success);
                EXPECT_TRUE(snapshots->addSnapshot(snapshot).success);
                return snapshotBundlePath(snapshotDirectory(folder(), "m"), snapshot.id);
            },
            [=, this] { return onWorker([&] { return use(*snapshots, snapshot); }); },
            refusal,
            snapshotListPath(snapshotDirectory(folder(), "m")),
            [id = snapshot.id](const std::string& text) {
                auto list = snapshotsFromJSONText(text);
                std::erase_if(list, [&](const Snapshot& item) { return item.id == id; });
                return snapshotsToJSONText(list);
            }};
    }

    // The snapshots and the template of "m", with what makes each of them the user's again.
    std::vector<CopyKind> kinds() {
        auto snapshots = std::make_shared<SnapshotManager>(lib().openedTarget("m"), lib());
        auto templates = std::make_shared<TemplateManager>(lib());
        Template recorded;
        recorded.id = common::UUID::random();
        recorded.name = "four";
        recorded.source = "m";
        return {
            snapshotKind(snapshots, "restore", "one",
                         "Restore error: the snapshot 'one' is not whole: ",
                         [](SnapshotManager& store, const Snapshot& snapshot) {
                             const auto result = store.restoreSnapshot(snapshot);
                             return std::pair{result.success, result.message};
                         }),
            snapshotKind(snapshots, "restore with a safety copy", "two",
                         "Restore error: the snapshot 'two' is not whole: ",
                         [](SnapshotManager& store, const Snapshot& snapshot) {
                             const auto result =
                                 store.restoreSnapshotWithSafetyCopy(snapshot, true);
                             return std::pair{result.success, result.message};
                         }),
            snapshotKind(snapshots, "template from the snapshot", "five",
                         "Templating error: the snapshot 'five' is not whole: ",
                         [this](SnapshotManager&, const Snapshot& snapshot) {
                             // A template of a name of its own each time.
                             Template made;
                             made.id = common::UUID::random();
                             made.name = "from five " + made.id.toString();
                             made.source = "m";
                             const auto result = TemplateManager(lib()).createTemplateFromSnapshot(
                                 MachineTarget::resolvedNow(made.source), made, snapshot);
                             // Unrecorded, it would be recorded again at the next sweep.
                             fs::remove_all(templatesFolder(folder()) /
                                            bundleFolderName(made.id.toString()));
                             return std::pair{result.success, result.message};
                         }),
            snapshotKind(snapshots, "machine from the snapshot", "three",
                         "Failed to create VirtualMachine: the snapshot 'three' is not whole: ",
                         [this](SnapshotManager&, const Snapshot& snapshot) {
                             const auto result =
                                 lib().createFromSnapshot("m", snapshot, "made", false);
                             return std::pair{result.success, result.message};
                         }),
            {"machine from the template",
             [=, this] {
                 EXPECT_TRUE(onWorker([&] {
                                 return templates->createTemplateFromVM(
                                     MachineTarget::resolvedNow(recorded.source), recorded);
                             }).success);
                 EXPECT_TRUE(templates->addTemplate(recorded).success);
                 return templatesFolder(folder()) / bundleFolderName(recorded.id.toString());
             },
             [=, this] {
                 const auto result = onWorker(
                     [&] { return templates->createVMFromTemplate("made", recorded, false); });
                 return std::pair{result.success, result.message};
             },
             "Virtual Machine Creation error: the template 'four' is not whole: ",
             templateListPath(folder()),
             [id = recorded.id](const std::string& text) {
                 auto list = templatesFromJSONText(text, std::chrono::system_clock::now());
                 std::erase_if(list, [&](const Template& item) { return item.id == id; });
                 return templatesToJSONText(list);
             }},
        };
    }
};

// A copy of a machine whose disk is a qcow2 overlay, spoiled at any one of the files found in
// it (removed, cut short, a qcow2 image's header overwritten), is refused by every use that
// needs it whole, with the reason; the machine's disk reads as before byte for byte, no
// machine is made, the spoiled file stays as it is, and at start-up the copy is kept and
// reported, not recorded again. The same copy unspoiled serves each use. Only removing the
// copy's list of files leaves it whole: it then reads as a copy made before copies had one.
TEST_F(CopyCutTest, ACopySpoiledAtAnyOfItsFilesIsRefusedAndTheMachineKeepsItsData) {
    const Disk disk = makeMachineWithCheckpoint();
    const TemporaryDirectory aside;
    for (const CopyKind& kind : kinds()) {
        SCOPED_TRACE(kind.label);
        const fs::path copy = kind.make();
        ASSERT_TRUE(fs::is_directory(copy));
        // The machine moves on after the copy.
        writePattern(activeOverlayPath(bundle("m"), disk.id), "qcow2", 0, kData, 0xb2);
        const fs::path reference = aside.path() / "reference.qcow2";
        fs::remove(reference);
        keepDiskBytes(disk, reference);

        for (const FoundFile& file : filesOf(copy)) {
            std::vector<std::pair<std::string, Spoil>> spoils{{"removed", Spoil::removed}};
            if (file.size > 0) spoils.push_back({"cut short", Spoil::cutShort});
            if (file.qcow2) spoils.push_back({"qcow2 header garbage", Spoil::headerGarbage});
            for (const auto& [spoilName, spoil] : spoils) {
                SCOPED_TRACE(file.path + " " + spoilName);
                const fs::path path = copy / file.path;
                const fs::path original = aside.path() / "original";
                spoilFile(path, original, spoil);
                const auto spoiled = shapeOf(copy);
                const bool stillWhole = spoil == Spoil::removed && file.path == "manifest.json";

                const auto [succeeded, message] = kind.use();
                if (stillWhole) {
                    EXPECT_TRUE(succeeded) << message;
                } else {
                    EXPECT_FALSE(succeeded);
                    EXPECT_TRUE(message.starts_with(kind.refusal)) << message;
                    EXPECT_TRUE(sameDiskBytes(disk, reference));
                    EXPECT_FALSE(fs::exists(bundle("made")));
                    EXPECT_FALSE(lib().containsItem("made"));
                    EXPECT_EQ(shapeOf(copy), spoiled);

                    // At start-up, with its record gone from the list, it is not recorded again.
                    const std::string listText = readText(kind.list);
                    const std::string withoutCopy = kind.withoutCopy(listText);
                    writeText(kind.list, withoutCopy);
                    const LeftoverSweep sweep = sweepLeftovers(folder());
                    EXPECT_TRUE(sweep.recorded.empty());
                    const std::string named = copy.lexically_relative(folder()).string() + " (";
                    EXPECT_TRUE(std::any_of(
                        sweep.incompleteCopies.begin(), sweep.incompleteCopies.end(),
                        [&](const std::string& line) { return line.starts_with(named); }))
                        << ::testing::PrintToString(sweep.incompleteCopies);
                    EXPECT_EQ(readText(kind.list), withoutCopy);
                    EXPECT_EQ(shapeOf(copy), spoiled);
                    writeText(kind.list, listText);
                }
                // Whatever a use that went ahead made or replaced goes, for the next case.
                if (fs::exists(bundle("made"))) {
                    ASSERT_TRUE(
                        lib().deleteVirtualMachine(MachineTarget::resolvedNow("made")).success);
                }
                fs::remove(path);
                fs::rename(original, path);
                if (stillWhole) break;
            }
            if (HasFatalFailure()) return;
            // A use that went ahead wrongly may have replaced the machine's disk.
            if (!sameDiskBytes(disk, reference)) {
                writePattern(activeOverlayPath(bundle("m"), disk.id), "qcow2", 0, kData, 0xb2);
            }
        }

        // Whole, the copy serves its use; a restore brings back the data of the copy.
        const auto [succeeded, message] = kind.use();
        EXPECT_TRUE(succeeded) << message;
        if (kind.label.starts_with("restore")) {
            EXPECT_TRUE(
                readsPattern(activeOverlayPath(bundle("m"), disk.id), "qcow2", 0, kData, 0xa1));
        }
        if (fs::exists(bundle("made"))) {
            ASSERT_TRUE(lib().deleteVirtualMachine(MachineTarget::resolvedNow("made")).success);
        }
    }
}

// Every copy of a machine, whichever operation makes it, lists in its "manifest.json" each of
// its files by path with its size, as found on disk right after the copy: all but the list
// itself and the files a copy keeps while they change in place (its configuration, rewritten
// when a template is edited, and the thumbnail made when the copy is shown).
TEST_F(CopyCutTest, EveryCopyListsItsFilesWithTheirSizes) {
    makeMachineWithCheckpoint();
    const TemporaryDirectory exports;
    auto snapshots = std::make_shared<SnapshotManager>(lib().openedTarget("m"), lib());
    TemplateManager templates(lib());
    Snapshot snapshot;
    snapshot.id = common::UUID::random();
    snapshot.name = "one";
    Template recorded;
    recorded.id = common::UUID::random();
    recorded.name = "t";
    recorded.source = "m";
    Template fromSnapshot = recorded;
    fromSnapshot.id = common::UUID::random();
    fromSnapshot.name = "ts";
    const auto snapshotCopy = [&](const Snapshot& record) {
        return snapshotBundlePath(snapshotDirectory(folder(), "m"), record.id);
    };
    const std::vector<std::pair<std::string, std::function<fs::path()>>> copies{
        {"snapshot",
         [&] {
             EXPECT_TRUE(onWorker([&] { return snapshots->createSnapshot(snapshot); }).success);
             EXPECT_TRUE(snapshots->addSnapshot(snapshot).success);
             return snapshotCopy(snapshot);
         }},
        {"safety copy of a restore",
         [&] {
             EXPECT_TRUE(onWorker([&] {
                             return snapshots->restoreSnapshotWithSafetyCopy(snapshot, true);
                         }).success);
             for (const Snapshot& record : snapshots->snapshots().value()) {
                 if (record.name.starts_with("Before Restore")) return snapshotCopy(record);
             }
             ADD_FAILURE() << "no safety copy listed";
             return fs::path();
         }},
        {"template",
         [&] {
             EXPECT_TRUE(onWorker([&] {
                             return templates.createTemplateFromVM(
                                 MachineTarget::resolvedNow(recorded.source), recorded);
                         }).success);
             EXPECT_TRUE(templates.addTemplate(recorded).success);
             return templatesFolder(folder()) / bundleFolderName(recorded.id.toString());
         }},
        {"template from a snapshot",
         [&] {
             EXPECT_TRUE(onWorker([&] {
                             return templates.createTemplateFromSnapshot(
                                 MachineTarget::resolvedNow(fromSnapshot.source), fromSnapshot,
                                 snapshot);
                         }).success);
             return templatesFolder(folder()) / bundleFolderName(fromSnapshot.id.toString());
         }},
        {"clone",
         [&] {
             EXPECT_TRUE(onWorker([&] {
                             return lib().cloneVirtualMachine(MachineTarget::resolvedNow("m"), "c",
                                                              false);
                         }).success);
             return bundle("c");
         }},
        {"linked clone",
         [&] {
             EXPECT_TRUE(onWorker([&] {
                             return LinkedCloneManager(lib().openedTarget("m"), lib())
                                 .createLinkedClone("lc", false, std::nullopt);
                         }).success);
             return bundle("lc");
         }},
        {"export",
         [&] {
             EXPECT_TRUE(onWorker([&] {
                             return lib().exportItem(MachineTarget::resolvedNow("m"),
                                                     exports.path());
                         }).file);
             return exports.path() / bundleFolderName("m");
         }},
        {"machine from a snapshot",
         [&] {
             EXPECT_TRUE(onWorker([&] {
                             return lib().createFromSnapshot("m", snapshot, "fs", false);
                         }).success);
             return bundle("fs");
         }},
        {"machine from a template",
         [&] {
             EXPECT_TRUE(onWorker([&] {
                             return templates.createVMFromTemplate("ft", recorded, false);
                         }).success);
             return bundle("ft");
         }},
    };
    for (const auto& [label, make] : copies) {
        SCOPED_TRACE(label);
        const fs::path copy = make();
        std::map<std::string, std::uintmax_t> found;
        for (const FoundFile& file : filesOf(copy)) {
            if (file.path != "manifest.json" && file.path != "config.json" &&
                file.path != "thumbnail.png") {
                found[file.path] = file.size;
            }
        }
        EXPECT_TRUE(found.contains("MachineIdentifier"));
        std::map<std::string, std::uintmax_t> listed;
        const auto manifest =
            nlohmann::json::parse(readText(copy / "manifest.json"), nullptr, false);
        ASSERT_TRUE(manifest.is_object()) << readText(copy / "manifest.json");
        for (const auto& entry : manifest.value("files", nlohmann::json::array())) {
            listed[entry.value("path", "")] = entry.value("size", std::uintmax_t{0});
        }
        EXPECT_EQ(listed, found);
    }
}

// A template edited through the library (its kernel replaced by a file of another name and
// size, a disk added) keeps a true list of its files and still makes a machine; a file spoiled
// before an edit is still found after it.
TEST_F(CopyCutTest, AnEditedTemplateStaysWholeAndASpoiledFileStaysFound) {
    makeMachineWithCheckpoint();
    auto config = *lib().configRead("m");
    writeText(bundle("m") / "vmlinuz", "kernel one");
    config.linuxBootImage.kernel.path = "vmlinuz";
    saveConfig(config);
    TemplateManager templates(lib());
    Template recorded;
    recorded.id = common::UUID::random();
    recorded.name = "t";
    recorded.source = "m";
    ASSERT_TRUE(onWorker([&] {
                    return templates.createTemplateFromVM(
                        MachineTarget::resolvedNow(recorded.source), recorded);
                }).success);
    ASSERT_TRUE(templates.addTemplate(recorded).success);
    const fs::path copy = templatesFolder(folder()) / bundleFolderName(recorded.id.toString());
    const TemporaryDirectory outside;
    const auto edit = [&](const std::string& kernelName, const std::string& diskName) {
        auto edited = templates.templateConfig("t").value().value();
        const fs::path kernel = outside.path() / kernelName;
        writeText(kernel, "kernel " + kernelName);
        edited.linuxBootImage.kernel.path = kernel.string();
        edited.linuxBootImage.kernel.bookmark = SecurityBookmarks::makeBookmark(kernel);
        Disk disk = Disk::initDefault();
        disk.name = diskName;
        disk.size = 1;
        edited.disks.push_back(disk);
        EXPECT_TRUE(templates.saveTemplateConfig("t", edited, templates.templateConfigStamp("t")).success);
        EXPECT_TRUE(fs::exists(copy / kernelName));
    };

    edit("vmlinuz-two", "Disk 2");
    EXPECT_FALSE(fs::exists(copy / "vmlinuz"));
    const auto made =
        onWorker([&] { return templates.createVMFromTemplate("made", recorded, false); });
    EXPECT_TRUE(made.success) << made.message;

    fs::resize_file(copy / "NVRAM", 10);
    edit("vmlinuz-three", "Disk 3");
    const auto refused =
        onWorker([&] { return templates.createVMFromTemplate("again", recorded, false); });
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message,
              "Virtual Machine Creation error: the template 't' is not whole: \"NVRAM\" holds 10 "
              "bytes, not the " +
                  std::to_string(fs::file_size(bundle("m") / "NVRAM")) + " it was copied with.");
}

}  // namespace
}  // namespace brennix::test
