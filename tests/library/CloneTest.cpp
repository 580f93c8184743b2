/*
 * Exercises full clones and machines made from a snapshot against real bundles in a temporary
 * library folder. A test writes bundles, picks the file operations and clock in the shared
 * `services`, and then calls `makeLibrary`, so that the library starts from that state. It then
 * runs the copy, directly or through the main queue, and compares the outcome text, the files on
 * disk, the machine's log and what the library lists. Two substitute copy routines throw at chosen
 * moments to show what a failed or interrupted copy leaves behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ISODate.h"
#include "core/UserDefaultManager.h"
#include "library/LibraryTestFixture.h"
#include "model/LinkedCloneOrigin.h"
#include "model/Snapshot.h"
#include "model/Stats.h"
#include "platform/fs/FileSystemError.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint64_t allocatedBytes(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    // `st_blocks` counts units of 512 bytes whatever the block size of the file system: a fully
    // allocated 8 MiB image has 16384 of them. Unlike the file size, this leaves out holes.
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// A copy routine that fails as a full disk would, after it made part of the copy.
class FailingCopyOperations : public TestFileOperations {
public:
    // Runs the real copy first, so a source the real routine refuses fails with that routine's
    // error and not with the one thrown here.
    void copyTree(const fs::path& from, const fs::path& to) override {
        FileOperations::copyTree(from, to);
        // Nothing stays at `to` when the error reaches the caller, so a destination found
        // afterwards would be the library's own doing.
        removeTree(to);
        throw FileSystemError("Cannot copy \"disk.img\": No space left on device");
    }
};

// A copy routine killed half-way: it keeps in `picture` the bundles folder as the kill leaves
// it (the copy made so far, without its configuration yet), then fails.
class KilledCopyOperations : public TestFileOperations {
public:
    // Both paths must be set before the first copy. `picture` has to lie outside `bundles`, or the
    // recursive copy below would be copying a folder into itself.
    fs::path bundles;
    fs::path picture;

    void copyTree(const fs::path& from, const fs::path& to) override {
        FileOperations::copyTree(from, to);
        // Puts the copy in the state before its configuration is written, the moment the kill is
        // meant to hit.
        fs::remove(to / "config.json");
        // One object serves several copies in a row. Without `overwrite_existing`, `fs::copy`
        // fails on files left from the previous picture.
        fs::remove_all(picture);
        // Taken before the throw: once the exception leaves, the library handles the failure and
        // the folder no longer shows what a kill would leave.
        fs::copy(bundles, picture, fs::copy_options::recursive);
        throw FileSystemError("Killed");
    }
};

// One fixed instant, used for the library's clock and for the dates written into the bundles, so
// results do not depend on when the tests run.
const auto kNow = *common::parseISODate("2024-06-01T12:00:00Z");

// Copies of machines: full clones and machines made from snapshots.
class CopyTest : public LibraryTest {
protected:
    // The base set-up comes first, then the clock is pinned. No library is made here, so a test
    // can still change `services` and the bundles before `makeLibrary`.
    void SetUp() override {
        LibraryTest::SetUp();
        services.clock = [] { return kNow; };
    }

    // A machine with two network adapters, a long statistics history, a ledger of linked
    // clones and a checkpoint folder.
    VirtualMachineConfig writeRichMachine(const std::string& name) {
        VirtualMachineConfig config = writeMachine(name, [](VirtualMachineConfig& c) {
            c.networks = {Network::initDefault(), Network::initDefault()};
            c.general.descr = "the source";
        });
        // These values only have to differ from `Stats::fresh()`: a copy that kept the source's
        // statistics would then fail `expectFreshStats`.
        Stats stats = Stats::fresh();
        stats.lastStartedAt = kNow - 100h;
        stats.lastStoppedAt = stats.lastStartedAt;
        stats.totalUptimeSeconds = 36000;
        stats.sessionHistory = {{kNow - 99h, kNow - 98h}, {kNow - 50h, kNow - 40h}};
        writeText(bundle(name) / "stats.json", stats.toJSONText());
        writeText(bundle(name) / "linked-clones.json", R"({"clones":[]})");
        fs::create_directories(bundle(name) / "checkpoints");
        writeText(bundle(name) / "checkpoints" / "checkpoints.json", "[]");
        writeText(bundle(name) / "NVRAM", variableStoreText());
        return config;
    }

    // Runs an asynchronous operation and drains the main queue until its completion ran.
    template <class Result>
    Result awaitCompletion(const std::function<void(std::function<void(Result)>)>& start) {
        // Held by shared pointer because the completion may still run after the deadline, when
        // this function has returned; it then writes into memory it owns a share of.
        auto answer = std::make_shared<std::optional<Result>>();
        start([answer](Result result) { *answer = std::move(result); });
        // Bounds the wait, so a completion that never comes fails the test instead of hanging it.
        // The steady clock is independent of the pinned `services.clock`.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!*answer && std::chrono::steady_clock::now() < deadline) {
            // The completion arrives through the main queue, which has no thread of its own here:
            // unless the test runs it, the loop would only end at the deadline.
            mainQueue.runPending();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(answer->has_value());
        // After a timeout the failure is already recorded, and a default `Result` is returned
        // rather than reading an empty optional. `Result` must therefore be default constructible.
        return answer->value_or(Result{});
    }

    // Compares decoded values, so the layout of the JSON text does not matter.
    static void expectFreshStats(const fs::path& bundle) {
        EXPECT_EQ(Stats::fromJSONText(readText(bundle / "stats.json")), Stats::fresh());
    }
};

// Takes the asynchronous path with new addresses asked for, and checks three groups: what the copy
// must change, what it must keep, and that the source is untouched.
TEST_F(CopyTest, CloneGetsItsOwnIdentityAndFreshStatistics) {
    const VirtualMachineConfig source = writeRichMachine("src");
    // Read before the library exists, so a rewrite of the source at start-up would show as well as
    // one made by the clone.
    const std::string sourceConfigText = readText(bundle("src") / "config.json");
    const std::string sourceStatsText = readText(bundle("src") / "stats.json");
    makeLibrary();

    const Outcome outcome = awaitCompletion<Outcome>([&](auto completion) {
        lib().cloneVirtualMachineAsync(MachineTarget::resolvedNow("src"), "copy", true, completion);
    });

    EXPECT_EQ(outcome, Outcome::ok("Clone successful!"));
    const VirtualMachineConfig copy = readConfigFile("copy");
    EXPECT_EQ(copy.general.name, "copy");
    EXPECT_NE(copy.general.id, source.general.id);
    EXPECT_EQ(copy.general.descr, "the source");
    // An assertion, not an expectation, because the lines below index both adapters.
    ASSERT_EQ(copy.networks.size(), 2u);
    for (std::size_t i = 0; i < copy.networks.size(); ++i) {
        EXPECT_NE(copy.networks[i].macAddress, source.networks[i].macAddress);
        // Only the hardware address is renewed; the adapter keeps its identifier.
        EXPECT_EQ(copy.networks[i].id, source.networks[i].id);
    }
    // Differing from the source is not enough: one new address given to both adapters would pass
    // the loop above.
    EXPECT_NE(copy.networks[0].macAddress, copy.networks[1].macAddress);
    // The library's answer must agree with the file, so the source's identifier must not linger in
    // what it holds for the copy.
    EXPECT_EQ(lib().configRead("copy")->general.id, copy.general.id);
    expectFreshStats(bundle("copy"));

    // The ledger lists linked clones of the source, and none of them depends on the copy.
    EXPECT_FALSE(fs::exists(bundle("copy") / "linked-clones.json"));
    EXPECT_EQ(readText(bundle("copy") / "checkpoints" / "checkpoints.json"), "[]");
    EXPECT_EQ(readText(bundle("copy") / "NVRAM"), variableStoreText());
    // The source is left exactly as it was.
    EXPECT_EQ(readText(bundle("src") / "config.json"), sourceConfigText);
    EXPECT_EQ(readText(bundle("src") / "stats.json"), sourceStatsText);
    EXPECT_TRUE(fs::exists(bundle("src") / "linked-clones.json"));
    EXPECT_TRUE(logged("src", "Clone from src to copy successful."));
}

// The last argument of the clone call decides about addresses: false keeps them as they are, here
// through the synchronous call.
TEST_F(CopyTest, CloneWithoutNewAddressesKeepsThem) {
    const VirtualMachineConfig source = writeRichMachine("src");
    makeLibrary();

    EXPECT_TRUE(
        lib().cloneVirtualMachine(MachineTarget::resolvedNow("src"), "copy", false).success);

    const VirtualMachineConfig copy = readConfigFile("copy");
    ASSERT_EQ(copy.networks.size(), 2u);
    EXPECT_EQ(copy.networks[0].macAddress, source.networks[0].macAddress);
    EXPECT_EQ(copy.networks[1].macAddress, source.networks[1].macAddress);
}

// The sparse image has a size of 20 GB but holds only 17 written bytes in two places; the fixed
// one has 8 MiB reserved and nothing written. A copy that fills holes fails the first check, and
// one that turns unwritten stretches into holes fails the last.
TEST_F(CopyTest, CloneKeepsSparseImagesSparseAndFixedImagesAllocated) {
    writeMachine("src");
    const fs::path sparse = bundle("src") / "SPARSE.img";
    const fs::path fixed = bundle("src") / "FIXED.img";
    {
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Sets the length without allocating blocks, which makes the rest of the file a hole.
        ASSERT_EQ(::ftruncate(fd, 20'000'000'000), 0);
        ASSERT_EQ(::pwrite(fd, "boot sector", 11, 0), 11);
        // Data in the middle, with holes on both sides, so the copy has to find it past the first
        // hole and put it back at the same offset.
        ASSERT_EQ(::pwrite(fd, "middle", 6, 10'000'000'000), 6);
        ::close(fd);
    }
    {
        const int fd = ::open(fixed.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // Reserves the blocks without writing data. `posix_fallocate` returns the error number
        // itself instead of setting `errno`, hence the comparison with 0.
        ASSERT_EQ(::posix_fallocate(fd, 0, 8 << 20), 0);
        ::close(fd);
    }
    makeLibrary();

    ASSERT_TRUE(lib().cloneVirtualMachine(MachineTarget::resolvedNow("src"), "copy", true).success);

    const fs::path sparseCopy = bundle("copy") / "SPARSE.img";
    EXPECT_EQ(fs::file_size(sparseCopy), 20'000'000'000u);
    // The limit of 1 MiB leaves room for file system overhead: with 4 KiB blocks the two written
    // stretches need about 8 KiB.
    EXPECT_LT(allocatedBytes(sparseCopy), 1u << 20);
    std::string middle(6, '\0');
    const int fd = ::open(sparseCopy.c_str(), O_RDONLY);
    ASSERT_EQ(::pread(fd, middle.data(), 6, 10'000'000'000), 6);
    ::close(fd);
    EXPECT_EQ(middle, "middle");
    EXPECT_EQ(fs::file_size(bundle("copy") / "FIXED.img"), 8u << 20);
    // At least, not exactly: a file system may count blocks of its own beyond the 8 MiB of
    // content.
    EXPECT_GE(allocatedBytes(bundle("copy") / "FIXED.img"), 8u << 20);
}

// Refusals that touch neither bundle.
TEST_F(CopyTest, CloneRefusals) {
    struct Case {
        std::string label;
        std::string newName;
        // May be empty when the name alone causes the refusal; the loop tests it before calling.
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"destination exists", "other", [this] { writeMachine("other"); },
         "Clone failed: Destination directory already exists."},
        {"linked clone", "copy",
         [this] {
             const LinkedCloneOrigin origin{common::UUID::random(), "parent",
                                            common::UUID::random(), kNow, std::nullopt};
             // The presence of this file is what makes "src" a linked clone here; the new name
             // "copy" is free, so nothing else can cause the refusal.
             writeText(bundle("src") / "origin.json", origin.toJSONText());
         },
         "Cannot fully clone 'src': it is a linked clone and depends on its parent's disk data, "
         "which a full copy cannot include."},
        {"name leaving the folder", "../x", {}, "Invalid Virtual Machine name \"../x\"."},
        {"empty name", "", {}, "Invalid Virtual Machine name \"\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from an empty folder keeps "other" and `origin.json` of one case from deciding
        // the next.
        fs::remove_all(folder());
        fs::create_directories(folder());
        writeMachine("src");
        // Runs before `makeLibrary`, so the library finds the prepared files at start-up.
        if (c.prepare) c.prepare();
        const std::string before = readText(bundle("src") / "config.json");
        makeLibrary();

        EXPECT_EQ(lib().cloneVirtualMachine(MachineTarget::resolvedNow("src"), c.newName, true),
                  Outcome::failure(c.message));

        EXPECT_EQ(readText(bundle("src") / "config.json"), before);
        EXPECT_FALSE(fs::exists(folder() / "copy.zelk"));
        // Where "../x" would land: one level above the bundles folder, with the bundle extension
        // added.
        EXPECT_FALSE(fs::exists(folder().parent_path() / "x.zelk"));
    }
    // Comes from the first case, and is expected to be found even though the folder was emptied
    // several times since.
    EXPECT_TRUE(logged(
        "src", "Clone failed: destination directory already exists. " + bundle("other").string()));
}

TEST_F(CopyTest, CloneCopyFailuresLeaveNoDestination) {
    struct Case {
        std::string label;
        // True swaps in `FailingCopyOperations`; false keeps the ordinary operations and plants a
        // symbolic link for them to refuse.
        bool failingRoutine;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the copy routine fails", true,
         "Clone error: Cannot copy \"disk.img\": No space left on device"},
        {"a symbolic link in the bundle", false, "Clone error: link: unsupported file type"},
    };
    // Declared outside the loop because `services.files` keeps a plain pointer to it.
    FailingCopyOperations failing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder());
        fs::create_directories(folder());
        writeRichMachine("src");
        if (!c.failingRoutine) fs::create_symlink("/etc/passwd", bundle("src") / "link");
        // Set in both cases: the second would otherwise still use the failing routine of the
        // first.
        services.files = c.failingRoutine ? &failing : &fileOperations;
        makeLibrary();

        const Outcome outcome =
            lib().cloneVirtualMachine(MachineTarget::resolvedNow("src"), "copy", true);

        EXPECT_EQ(outcome, Outcome::failure(c.message));
        EXPECT_FALSE(fs::exists(bundle("copy")));
        // The log line names both machines and then gives the bare reason, so the prefix is cut
        // from the expected message: "Clone error: link: unsupported file type" leaves "link:
        // unsupported file type".
        EXPECT_TRUE(logged("src", "Clone error from src to copy: " +
                                      c.message.substr(std::string("Clone error: ").size())));
    }
}

// What decoding `text` as a configuration says.
std::string decodeFailure(const std::string& text) {
    try {
        // The decoded value is dropped; only the exception matters. Taking the expected text from
        // the decoder keeps its exact wording out of the tests.
        VirtualMachineConfig::fromJSONText(text);
    } catch (const std::exception& error) {
        return error.what();
    }
    // Matches no refusal the tests expect, so a text that unexpectedly decodes shows up as a
    // failed comparison.
    return "(it decodes)";
}

// A copy whose configuration cannot be given its own identity is removed again, so that no
// two machines share one identifier.
TEST_F(CopyTest, CopyWhoseConfigurationCannotBeUpdatedIsRemoved) {
    struct Case {
        std::string label;
        // Damages the source bundle before it is copied to the snapshot, so both carry the same
        // defect.
        std::function<void(const fs::path& bundle)> spoil;
        std::string snapshotRefusal;  // a snapshot's copy is checked whole before it is copied
    };
    const std::vector<Case> cases = {
        {"configuration missing", [](const fs::path& b) { fs::remove(b / "config.json"); },
         "its \"config.json\" is missing"},
        {"configuration undecodable",
         [](const fs::path& b) { writeText(b / "config.json", R"({"general": 7})"); },
         "its \"config.json\" does not read: " + decodeFailure(R"({"general": 7})")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(folder());
        fs::create_directories(folder());
        writeRichMachine("src");
        c.spoil(bundle("src"));
        // The file name must be the identifier parsed into `snapshot.id` below, because that is
        // how the library finds a snapshot's bundle.
        const fs::path snapshotBundle =
            folder() / "snapshots" / "src" / "0A1B2C3D-0000-4000-8000-000000000001.zelk";
        fs::create_directories(snapshotBundle.parent_path());
        fs::copy(bundle("src"), snapshotBundle, fs::copy_options::recursive);
        makeLibrary();

        // Refused before anything is copied, naming the file that does not read.
        const Outcome cloned =
            lib().cloneVirtualMachine(MachineTarget::resolvedNow("src"), "copy", true);
        EXPECT_FALSE(cloned.success);
        // Only the beginning is compared: the reason that follows differs between a missing file
        // and one that does not decode.
        EXPECT_TRUE(cloned.message.starts_with("Clone error: The configuration of 'src' does not "
                                               "read: Cannot "))
            << cloned.message;
        EXPECT_NE(cloned.message.find((bundle("src") / "config.json").string()),
                  std::string::npos)
            << cloned.message;
        EXPECT_FALSE(fs::exists(bundle("copy")));
        // A quiet read, so no alert is raised; it must fail, which shows that no configuration was
        // kept for a machine that was not made.
        EXPECT_FALSE(lib().configRead("copy", true));

        Snapshot snapshot;
        snapshot.id = *common::UUID::parse("0A1B2C3D-0000-4000-8000-000000000001");
        snapshot.name = "before";
        EXPECT_EQ(lib().createFromSnapshot("src", snapshot, "fresh", true),
                  Outcome::failure("Failed to create VirtualMachine: the snapshot 'before' is "
                                   "not whole: " +
                                   c.snapshotRefusal + "."));
        EXPECT_FALSE(fs::exists(bundle("fresh")));
        // Refusing a damaged snapshot must not delete it.
        EXPECT_TRUE(fs::exists(snapshotBundle));
    }
}

// A clone or a machine from a snapshot killed during its copy leaves no machine behind: what
// the disk holds at that moment is a hidden temporary beside the new bundle, which the library
// never lists (start-up removes it).
TEST_F(CopyTest, ACopyKilledHalfWayLeavesNothingListed) {
    writeRichMachine("src");
    Snapshot snapshot;
    snapshot.id = *common::UUID::parse("0A1B2C3D-0000-4000-8000-000000000001");
    snapshot.name = "before";
    const fs::path snapshotBundle =
        folder() / "snapshots" / "src" / (snapshot.id.toString() + ".zelk");
    fs::create_directories(snapshotBundle.parent_path());
    fs::copy(bundle("src"), snapshotBundle, fs::copy_options::recursive);
    // A folder of its own, so the picture is not inside the bundles folder it is copied from.
    TemporaryDirectory pictures;
    KilledCopyOperations killed;
    killed.bundles = folder();
    killed.picture = pictures.path() / "at the kill";
    services.files = &killed;
    makeLibrary();

    // Both ways of copying use the name "copy", so the second can only reach its copy routine if
    // the first left nothing in the way.
    const std::vector<std::pair<std::string, std::function<Outcome()>>> copies{
        {"clone",
         [&] {
             return lib().cloneVirtualMachine(MachineTarget::resolvedNow("src"), "copy", true);
         }},
        {"from snapshot", [&] { return lib().createFromSnapshot("src", snapshot, "copy", true); }},
    };
    for (const auto& [label, copy] : copies) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(copy().success);
        // Lists the folder again, so the check covers what is on disk and not only what the
        // library remembered.
        lib().loadItems();
        EXPECT_EQ(lib().items(), std::vector<std::string>{"src"});
        EXPECT_FALSE(fs::exists(bundle("copy")));

        // The library a restart after the kill finds.
        BrennixManager afterKill(services);
        // A second manager opens the picture as its bundles folder, in place of really killing and
        // restarting the process.
        ASSERT_TRUE(afterKill.changeBundlesFolder(killed.picture).success);
        EXPECT_EQ(afterKill.items(), std::vector<std::string>{"src"});
        EXPECT_FALSE(fs::exists(killed.picture / "copy.zelk"));
        // Shows that the picture was taken with copied files already in place; without it, the
        // checks above would also pass if no copy had begun.
        EXPECT_TRUE(fs::exists(killed.picture / ".copy.zelk.partial" / "NVRAM"));
        // Moves this manager off the picture before the next round deletes and rebuilds it.
        EXPECT_TRUE(afterKill.changeBundlesFolder(folder()).success);
    }
    // A bundle without its configuration, as an older build or a hand left it, is no machine.
    fs::create_directories(bundle("half"));
    lib().loadItems();
    EXPECT_EQ(lib().items(), std::vector<std::string>{"src"});
}

// Adds a machine "vm" and one snapshot of it. The library is still not made, so a test can choose
// its file operations first.
class SnapshotCopyTest : public CopyTest {
protected:
    void SetUp() override {
        CopyTest::SetUp();
        source = writeRichMachine("vm");
        snapshot.id = common::UUID::random();
        snapshot.name = "before upgrade";
        // Snapshots lie in `snapshots`, in a folder named after the machine, as a bundle named
        // after the snapshot's identifier.
        snapshotBundle = folder() / "snapshots" / "vm" / (snapshot.id.toString() + ".zelk");
        fs::create_directories(snapshotBundle.parent_path());
        // An exact copy, so the snapshot carries the machine's own identifier and addresses. That
        // is why a machine made from it has to be given a new identifier.
        fs::copy(bundle("vm"), snapshotBundle, fs::copy_options::recursive);
    }

    VirtualMachineConfig source;
    Snapshot snapshot;
    fs::path snapshotBundle;
};

TEST_F(SnapshotCopyTest, NewMachineFromSnapshot) {
    // Switched on before the operation, since the test expects a notification at its end.
    UserDefaultManager::shared().set("notifications", true);
    const std::string snapshotConfig = readText(snapshotBundle / "config.json");
    makeLibrary();

    const Outcome outcome = awaitCompletion<Outcome>([&](auto completion) {
        lib().createFromSnapshotAsync("vm", snapshot, "restored", false, completion);
    });

    EXPECT_EQ(outcome, Outcome::ok("VirtualMachine 'restored' created from snapshot."));
    const VirtualMachineConfig made = readConfigFile("restored");
    EXPECT_EQ(made.general.name, "restored");
    EXPECT_NE(made.general.id, source.general.id);
    // Compares whole adapters, identifiers and addresses alike, because no new addresses were
    // asked for.
    EXPECT_EQ(made.networks, source.networks);
    expectFreshStats(bundle("restored"));
    // Unlike a clone, nothing is taken out of the copy.
    EXPECT_TRUE(fs::exists(bundle("restored") / "linked-clones.json"));
    // The snapshot is only read: it must stay usable for further machines.
    EXPECT_EQ(readText(snapshotBundle / "config.json"), snapshotConfig);
    EXPECT_TRUE(logged("vm", "VirtualMachine 'restored' created from snapshot 'before upgrade'."));

    // Moves the queue's time forward by a second so that delayed work runs without a real wait;
    // the notification is looked for only afterwards.
    mainQueue.advance(1s);
    const auto posted = notifications.notifications();
    // Exactly one, and asserted because the lines below read the first entry.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].title, "VirtualMachine Created");
    EXPECT_EQ(posted[0].body, "'restored' created from snapshot 'before upgrade'");
}

// The checks run in this order; the first that holds decides.
TEST_F(SnapshotCopyTest, Refusals) {
    struct Case {
        std::string label;
        std::string name;
        std::function<void()> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        // Listed: refused before any file is looked at, even without a snapshot bundle.
        {"name listed", "vm", [this] { fs::remove_all(snapshotBundle); },
         "VirtualMachine with name 'vm' already exists."},
        {"snapshot bundle gone", "new", [this] { fs::remove_all(snapshotBundle); },
         "Snapshot bundle not found."},
        {"bundle on disk but not listed", "late",
         [this] { fs::create_directories(bundle("late")); }, "Destination already exists."},
        {"name leaving the folder", "..", {}, "Invalid Virtual Machine name \"..\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Left in place, "late" would be on disk when the next library starts and could be listed
        // by it.
        fs::remove_all(bundle("late"));
        // Restores the snapshot that earlier cases removed. It is deleted first because copying
        // over existing files would fail.
        fs::remove_all(snapshotBundle);
        fs::copy(bundle("vm"), snapshotBundle, fs::copy_options::recursive);
        makeLibrary();
        // Runs after `makeLibrary`, the reverse of the clone refusals: "late" must appear on disk
        // once the list is already made, or it would be refused as a listed name.
        if (c.prepare) c.prepare();

        EXPECT_EQ(lib().createFromSnapshot("vm", snapshot, c.name, true),
                  Outcome::failure(c.message));
        EXPECT_FALSE(fs::exists(bundle("new")));
    }
}

// Looking for the snapshot of a machine that has none must leave no empty folder behind.
TEST_F(SnapshotCopyTest, SnapshotFolderIsLookedUpNotCreated) {
    makeLibrary();
    EXPECT_EQ(lib().createFromSnapshot("other", snapshot, "new", true),
              Outcome::failure("Snapshot bundle not found."));
    EXPECT_FALSE(fs::exists(folder() / "snapshots" / "other"));
}

// The failure goes to the log of "vm", the snapshot's machine, as "new" never came to exist. The
// log line adds the names of the new machine and the snapshot, which the returned message leaves
// out.
TEST_F(SnapshotCopyTest, CopyFailureIsLoggedUnderTheMachine) {
    FailingCopyOperations failing;
    services.files = &failing;
    makeLibrary();

    EXPECT_EQ(lib().createFromSnapshot("vm", snapshot, "new", true),
              Outcome::failure("Failed to create VirtualMachine: Cannot copy \"disk.img\": No "
                               "space left on device"));
    EXPECT_FALSE(fs::exists(bundle("new")));
    EXPECT_TRUE(logged("vm",
                       "Failed to create VirtualMachine 'new' from snapshot 'before upgrade': "
                       "Cannot copy \"disk.img\": No space left on device"));
}

}  // namespace
}  // namespace brennix::test
