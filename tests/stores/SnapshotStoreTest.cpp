/*
 * Checks the list a SnapshotManager keeps in "snapshot.json", and what it reads from single
 * snapshot bundles: configurations and preview pictures. Tests prepare the files by hand or
 * through the store, call it, and compare its answers with the file read afresh, the alerts and
 * the log. A prepared list has to be on disk before the store over it is made; a later change by
 * hand is taken up through loadSnapshots(). The preview fixture builds on the list fixture and
 * adds one registered snapshot with a configuration and a screenshot.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "StoreTestFixture.h"
#include "core/MachineLocks.h"
#include "core/UserDefaultManager.h"
#include "platform/image/RasterImage.h"
#include "stores/SnapshotManager.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

// Provides the machine "vm" but no store, because the tests differ in what has to be on disk
// before theirs is made.
class SnapshotStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        writeMachine("vm");
    }

    fs::path listFile() const { return snapshotFolder("vm") / "snapshot.json"; }

    // A store over a list file holding `text`.
    std::unique_ptr<SnapshotManager> storeOver(const std::string& text) {
        // The folder has to be made here, as a store creates it only with its first change.
        fs::create_directories(snapshotFolder("vm"));
        writeText(listFile(), text);
        return std::make_unique<SnapshotManager>(lib().openedTarget("vm"), lib(), clock);
    }

    // Reads the file anew, so it shows what was saved and not what the store holds. The index has
    // to lie within the list. The keys come out in alphabetical order, since nlohmann::json keeps
    // its objects sorted.
    std::vector<std::string> storedKeys(std::size_t index) {
        std::vector<std::string> keys;
        const auto list = nlohmann::json::parse(readText(listFile()));
        for (const auto& [key, value] : list[index].items()) {
            keys.push_back(key);
        }
        return keys;
    }
};

// A store only reads until something changes: the machine's folder and its list are made by
// the first change.
TEST_F(SnapshotStoreTest, TheFirstChangeOfAMachinesListCreatesItsFolderAndList) {
    SnapshotManager store(lib().openedTarget("vm"), lib(), clock);
    EXPECT_EQ(store.snapshotDirectory(), snapshotFolder("vm"));
    EXPECT_TRUE(store.snapshots().value().empty());
    // symlink_status does not follow links, so even a dangling link at this path would count as
    // something created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(snapshotFolder("vm"))));
    const Snapshot record = makeRecord("first");
    ASSERT_TRUE(store.addSnapshot(record).success);
    EXPECT_EQ(snapshotsFromJSONText(readText(listFile()), now), std::vector<Snapshot>{record});
    EXPECT_TRUE(logged("vm", "Directory created successfully: " + snapshotFolder("vm").string()));
}

TEST_F(SnapshotStoreTest, StoresThatCannotHaveFilesCreateNothing) {
    struct Case {
        const char* name;
        std::optional<fs::path> directory;
    };
    // The first row still gets a directory path and the other three get none, but in no row may
    // anything appear on disk.
    for (const Case& entry : {Case{"", folder() / "snapshots" / "Dummy"}, Case{"../x", {}},
                              Case{"..", {}}, Case{"a/b", {}}}) {
        SCOPED_TRACE(entry.name);
        SnapshotManager store(lib().openedTarget(entry.name), lib(), clock);
        EXPECT_EQ(store.snapshotDirectory(), entry.directory);
        EXPECT_TRUE(store.snapshots().value().empty());
        store.addSnapshot(makeRecord("kept in memory only"));
        EXPECT_FALSE(fs::exists(folder() / "snapshots"));
        // "../x" taken from within the snapshots folder would end up here.
        EXPECT_FALSE(fs::exists(folder() / "x"));
    }
    // Having no place to save is not treated as an error: none of the rows may raise an alert.
    EXPECT_TRUE(alertMessages().empty());
}

TEST_F(SnapshotStoreTest, WithoutABundlesFolderTheStoreHoldsNothingAndCopiesNothing) {
    UserDefaultManager::shared().removeObject(BrennixManager::kBundlesFolderKey);
    // The library is made again after the key is removed, so that the store is opened on one that
    // has no bundles folder.
    remakeLibrary();
    SnapshotManager store(lib().openedTarget("vm"), lib(), clock);
    EXPECT_EQ(store.snapshotDirectory(), std::nullopt);
    EXPECT_EQ(store.createSnapshot(makeRecord("s")),
              Outcome::failure("Snapshot error: App directory not available"));
    EXPECT_EQ(store.restoreSnapshot(makeRecord("s")),
              Outcome::failure("Restore error: App directory not available"));
    EXPECT_FALSE(fs::exists(folder() / "snapshots"));
}

TEST_F(SnapshotStoreTest, ARecordWithOnlyANameGetsItsFallbacksAndSavesSixKeys) {
    auto store = storeOver(R"([{"name":"a"}])");
    ASSERT_EQ(store->snapshots().value().size(), 1u);
    const Snapshot loaded = store->snapshots().value()[0];
    // A default UUID would mean that no identifier had been given, so the record must have
    // received one of its own.
    EXPECT_NE(loaded.id, common::UUID());
    EXPECT_EQ(loaded.name, "a");
    EXPECT_EQ(loaded.notes, "");
    // Without a stored date the record takes the fixture's current time, which the save below
    // writes as 2026-03-10T10:00:00Z.
    EXPECT_EQ(loaded.date, now);
    EXPECT_FALSE(loaded.favorite);
    EXPECT_FALSE(loaded.auto_);
    EXPECT_EQ(loaded.tagColor, std::nullopt);
    EXPECT_EQ(loaded.group, std::nullopt);

    ASSERT_TRUE(store->saveSnapshots().success);
    // The fallbacks are written out, but the tag colour and the group, which have no value, leave
    // no key behind. That makes six keys.
    EXPECT_EQ(storedKeys(0),
              (std::vector<std::string>{"auto", "date", "favorite", "id", "name", "notes"}));
    EXPECT_EQ(nlohmann::json::parse(readText(listFile()))[0]["date"], "2026-03-10T10:00:00Z");
}

// A stored date reads as its instant in every form it may take; a value that holds no date is
// kept as stored, never read as the time of reading.
TEST_F(SnapshotStoreTest, DatesReadAsStored) {
    struct Case {
        // Holds the raw JSON value, quotes included, so that a row can give a number as well as a
        // string.
        const char* json;
        std::optional<std::chrono::system_clock::time_point> expected;
    };
    for (const Case& entry : {
             Case{R"("2024-05-01T10:00:00Z")", date("2024-05-01T10:00:00Z")},
             Case{"86400", date("2001-01-02T00:00:00Z")},
             Case{R"("yesterday")", std::nullopt},
         }) {
        SCOPED_TRACE(entry.json);
        auto store = storeOver(std::string(R"([{"name":"a","date":)") + entry.json + "}]");
        ASSERT_EQ(store->snapshots().value().size(), 1u);
        const StoredDate& stored = store->snapshots().value()[0].date;
        // For "yesterday" both sides are empty: the date has no instant, yet the record itself is
        // still loaded.
        EXPECT_EQ(stored.instant(), entry.expected);
        if (!entry.expected) {
            EXPECT_EQ(stored.stored(), nlohmann::json::parse(entry.json));
        }
    }
}

TEST_F(SnapshotStoreTest, AnUnreadableListIsReportedAndNeverOverwritten) {
    // The JSON is well formed, but one field has the wrong type. That is enough to make the whole
    // list unreadable, and the description names the place as [0].favorite.
    const std::string text = R"([{"name":"a","favorite":"yes"}])";
    auto store = storeOver(text);
    const std::string description = "Cannot decode \"" + listFile().string() +
                                    "\": [0].favorite: expected a boolean, found a string";
    // No list stands for the file: every reader meets why.
    EXPECT_EQ(store->snapshots().message(), description);
    EXPECT_TRUE(logged("vm", "Failed to load snapshots " + description));

    EXPECT_EQ(store->addSnapshot(makeRecord("new")),
              Outcome::failure("Failed to save snapshots " + description));
    Snapshot renamed = makeRecord("renamed");
    // This record is not in the list either, but the unreadable file is reported ahead of an
    // unknown identifier.
    EXPECT_EQ(store->updateSnapshot(renamed),
              Outcome::failure("Failed to save snapshots " + description));
    EXPECT_EQ(readText(listFile()), text);
    // One alert comes from loading and one from each refused change. The same text is expected
    // twice, so repeated failures are not merged.
    EXPECT_EQ(alertMessages(),
              (std::vector<std::string>{"Failed to load snapshots " + description,
                                        "Failed to save snapshots " + description,
                                        "Failed to save snapshots " + description}));
    EXPECT_EQ(store->createSnapshot(makeRecord("other")),
              Outcome::failure("Snapshot error: " + description));
    // Counts the entries of the folder. The list file is the only one, so the refused snapshot has
    // not begun a bundle.
    EXPECT_EQ(std::distance(fs::directory_iterator(snapshotFolder("vm")), {}), 1);

    // Mended by hand, the file reads again and saves go on.
    writeText(listFile(), "[]");
    // Reads the file again, after which the store has a list and accepts changes.
    store->loadSnapshots();
    EXPECT_TRUE(store->snapshots());
    EXPECT_EQ(store->addSnapshot(makeRecord("after")), Outcome::ok());
    EXPECT_EQ(snapshotsFromJSONText(readText(listFile())).size(), 1u);
}

TEST_F(SnapshotStoreTest, UpdateKeepsIdDateAndMarkAndIgnoresUnknownIds) {
    SnapshotManager store(lib().openedTarget("vm"), lib(), clock);
    Snapshot stored = makeRecord("before", true);
    store.addSnapshot(stored);
    // Kept to show further down that an update with an unknown identifier does not rewrite the
    // file.
    const std::string saved = readText(listFile());

    Snapshot unknown = stored;
    // Everything but the identifier and the name matches the stored record, so this shows that
    // records are looked up by identifier.
    unknown.id = common::UUID::random();
    unknown.name = "elsewhere";
    EXPECT_EQ(store.updateSnapshot(unknown),
              Outcome::failure("No snapshot found for elsewhere."));
    EXPECT_EQ(readText(listFile()), saved);
    EXPECT_FALSE(logged("vm", "Snapshot elsewhere updated successfully."));

    Snapshot edited = stored;
    edited.name = "after";
    edited.notes = "edited";
    edited.favorite = true;
    edited.tagColor = "Red";
    edited.group = "Work";
    // The date and the mark are changed as well, although an update must not take them over. The
    // expected record below puts the stored values of both back.
    edited.date = date("2020-01-01T00:00:00Z");
    edited.auto_ = false;
    EXPECT_EQ(store.updateSnapshot(edited), Outcome::ok());
    Snapshot expected = edited;
    expected.date = stored.date;
    expected.auto_ = true;
    EXPECT_EQ(store.snapshots().value(), std::vector<Snapshot>{expected});
    EXPECT_EQ(snapshotsFromJSONText(readText(listFile())), std::vector<Snapshot>{expected});
    EXPECT_TRUE(logged("vm", "Snapshot after updated successfully."));
}

TEST_F(SnapshotStoreTest, Groups) {
    SnapshotManager store(lib().openedTarget("vm"), lib(), clock);
    // Covers a group used twice, an empty group name and no group at all, which are three
    // different things to the store.
    const std::vector<std::pair<const char*, std::optional<std::string>>> records = {
        {"one", "beta"}, {"two", "Alpha"}, {"three", "beta"}, {"four", ""}, {"five", std::nullopt}};
    for (const auto& [name, group] : records) {
        Snapshot record = makeRecord(name);
        record.group = group;
        store.addSnapshot(record);
    }
    // Each name appears once and in order. The empty name of "four" counts as a group, while
    // "five" without one adds nothing.
    EXPECT_EQ(store.groupNames().value(), (std::vector<std::string>{"", "Alpha", "beta"}));
    EXPECT_EQ(store.groupOfSnapshot("two").value(), "Alpha");
    EXPECT_EQ(store.groupOfSnapshot("five").value(), std::nullopt);
    // An unknown snapshot gives the same answer as one without a group, not a failure.
    EXPECT_EQ(store.groupOfSnapshot("missing").value(), std::nullopt);

    store.setGroup("five", "Alpha");
    store.setGroup("one", std::nullopt);
    // Naming an unknown snapshot changes nothing. "beta" also outlives the loss of "one", because
    // "three" is still in it.
    store.setGroup("missing", "Alpha");
    EXPECT_EQ(store.groupNames().value(), (std::vector<std::string>{"", "Alpha", "beta"}));
    EXPECT_EQ(store.groupOfSnapshot("one").value(), std::nullopt);

    const std::string saved = readText(listFile());
    // A name that is blank once trimmed, or the same as the old one, must leave the file as it is.
    for (const char* unchanged : {" \t ", "beta"}) {
        store.renameGroup("beta", unchanged);
        EXPECT_EQ(readText(listFile()), saved) << unchanged;
    }
    store.renameGroup("beta", "  Alpha\t");  // merges
    EXPECT_EQ(store.groupNames().value(), (std::vector<std::string>{"", "Alpha"}));
    EXPECT_EQ(store.groupOfSnapshot("three").value(), "Alpha");
    // A second store knows only what is on disk, so equal lists show that the group changes were
    // saved.
    SnapshotManager reread(lib().openedTarget("vm"), lib(), clock);
    EXPECT_EQ(reread.snapshots().value(), store.snapshots().value());
}

TEST_F(SnapshotStoreTest, FavoritesAndRecentSnapshots) {
    SnapshotManager store(lib().openedTarget("vm"), lib(), clock);
    for (const char* name : {"x", "y", "z"}) {
        Snapshot record = makeRecord(name);
        record.favorite = std::string(name) != "y";
        store.addSnapshot(record);
    }
    auto& settings = UserDefaultManager::shared();
    // "gone" belongs to no snapshot of the store, so the recent ones below come without it.
    for (const char* name : {"z", "gone", "x"}) settings.addRecentSnapshot("vm", name);

    const auto names = [](const std::vector<Snapshot>& list) {
        std::vector<std::string> result;
        for (const Snapshot& record : list) result.push_back(record.name);
        return result;
    };
    EXPECT_EQ(names(store.favoriteSnapshots().value()), (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(names(store.recentSnapshots().value()), (std::vector<std::string>{"x", "z"}));
    // Only the path is worked out: "y" was listed without ever being copied, so there is no bundle
    // at it.
    EXPECT_EQ(store.bundleURLForSnapshot("y").value(), snapshotBundle("vm", store.snapshots().value()[1]));
    EXPECT_EQ(store.bundleURLForSnapshot("missing").value(), std::nullopt);
}

TEST_F(SnapshotStoreTest, SnapshotConfigReportsWhatIsMissingAndKeepsAnIdentifier) {
    SnapshotManager store(lib().openedTarget("vm"), lib(), clock);
    const Snapshot record = makeRecord("s");
    store.addSnapshot(record);

    const fs::path shot = snapshotBundle("vm", record);
    const fs::path file = shot / "config.json";
    const auto unknown = store.snapshotConfig("unknown");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.failure().reason, common::ReadFailureReason::missing);
    EXPECT_EQ(unknown.failure().text, "No Snapshot found for unknown");
    // The name is known now but its bundle is missing, so the failure carries the bundle's path.
    const auto noBundle = store.snapshotConfig("s");
    ASSERT_FALSE(noBundle);
    EXPECT_EQ(noBundle.failure(), (common::ReadFailure{shot, common::ReadFailureReason::missing,
                                                       "No Snapshot bundle found for s"}));
    fs::create_directories(shot);
    // A bundle without "config.json" is no snapshot's whole copy: said, naming the file.
    const auto noFile = store.snapshotConfig("s");
    ASSERT_FALSE(noFile);
    EXPECT_EQ(noFile.failure().file, file);
    EXPECT_EQ(noFile.failure().reason, common::ReadFailureReason::missing);
    auto messages = alertMessages();
    // Each of the three failed reads has raised one alert.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "No Snapshot found for unknown");
    EXPECT_EQ(messages[1], "No Snapshot bundle found for s");
    EXPECT_EQ(messages[2], "Failed to load VM config for s: " + noFile.message());

    // A configuration stored without identifier gets one, once.
    auto json = nlohmann::json::parse(readText(bundle("vm") / "config.json"));
    // Taking the identifier out makes the store supply one when it reads the configuration.
    json["general"].erase("id");
    writeText(file, json.dump());
    const auto first = store.snapshotConfig("s");
    const auto second = store.snapshotConfig("s");
    ASSERT_TRUE(first && second);
    // An identifier made up at each read would differ between the two calls. The next check finds
    // it in the file, so the first read has stored it there.
    EXPECT_EQ(first->general.id, second->general.id);
    EXPECT_EQ(VirtualMachineConfig::fromJSONText(readText(file)).general.id, first->general.id);

    writeText(file, "{");
    const auto garbage = store.snapshotConfig("s");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.failure().reason, common::ReadFailureReason::undecodable);
    messages = alertMessages();
    // The two successful reads added no alert, so the broken file brings the fourth.
    ASSERT_EQ(messages.size(), 4u);
    // The brace is column 1 and the text ends at column 2, where the parser still expects a key.
    // The wording after "parse error" comes from nlohmann::json.
    EXPECT_EQ(messages[3],
              "Failed to load VM config for s: Cannot decode \"" + file.string() +
                  "\": config: invalid JSON: parse error at line 1, "
                  "column 2: syntax error while parsing object key - unexpected end of input; "
                  "expected string literal");
}

// Starts the preview tests with one listed snapshot whose bundle holds a configuration and a
// screenshot but no thumbnail yet.
class SnapshotPreviewTest : public SnapshotStoreTest {
protected:
    void SetUp() override {
        SnapshotStoreTest::SetUp();
        store = std::make_unique<SnapshotManager>(lib().openedTarget("vm"), lib(), clock);
        record = makeRecord("s");
        store->addSnapshot(record);
        shot = snapshotBundle("vm", record);
        fs::create_directories(shot);
        // The configuration is needed because it says whether screenshots of the machine may be
        // shown.
        fs::copy_file(bundle("vm") / "config.json", shot / "config.json");
        // Four bytes per pixel make 1200 * 900 * 4 = 4,320,000 bytes. Both sides divide evenly by
        // three, which gives the thumbnail an exact size.
        RasterImage image{1200, 900, std::vector<std::uint8_t>(1200 * 900 * 4, 0x80)};
        ASSERT_TRUE(writePNG(image, shot / "screenshot.png").success);
    }

    std::unique_ptr<SnapshotManager> store;
    Snapshot record;
    fs::path shot;
};

TEST_F(SnapshotPreviewTest, AThirdSizedThumbnailIsMadeOnceFromTheScreenshot) {
    const auto preview = store->previewImage(record);
    ASSERT_EQ(preview, shot / "thumbnail.png");
    const auto thumbnail = loadImageFile(*preview);
    ASSERT_TRUE(thumbnail);
    // A third of the screenshot each way: 1200 / 3 = 400 and 900 / 3 = 300.
    EXPECT_EQ(thumbnail->width, 400);
    EXPECT_EQ(thumbnail->height, 300);

    // Later previews use the thumbnail as it is.
    writeText(shot / "thumbnail.png", readText(*preview));
    // Taken after the rewrite above, so an unchanged time after the next call shows that the store
    // did not write the thumbnail again.
    const auto written = modifiedAt(shot / "thumbnail.png");
    EXPECT_EQ(store->previewImage(record), shot / "thumbnail.png");
    EXPECT_EQ(modifiedAt(shot / "thumbnail.png"), written);
    // The picture is asked for by its name without the extension, and the answer is a path.
    EXPECT_EQ(store->loadBundleImage(record, "screenshot"), shot / "screenshot.png");
}

// While another operation holds the machine (a restore or deletion of this very snapshot), its
// snapshot bundles are not written into: the screenshot stands in for the preview, and the
// thumbnail is made once the machine is free.
TEST_F(SnapshotPreviewTest, NoThumbnailIsWrittenWhileAnotherOperationHoldsTheMachine) {
    {
        // Held only within this block. Once it ends the machine is free again, and the same call
        // then makes the thumbnail.
        const MachineLease restore =
            MachineLocks::acquire("vm", MachineLocks::kRestoringSnapshot);
        ASSERT_TRUE(restore);
        // The caller still gets a picture while the machine is held, in full size and without any
        // write to the bundle.
        EXPECT_EQ(store->previewImage(record), shot / "screenshot.png");
        EXPECT_FALSE(fs::exists(shot / "thumbnail.png"));
    }
    EXPECT_EQ(store->previewImage(record), shot / "thumbnail.png");
    EXPECT_TRUE(loadImageFile(shot / "thumbnail.png"));
}

TEST_F(SnapshotPreviewTest, NoPreviewWhenPreviewsAreOffOrScreenshotsDisallowed) {
    UserDefaultManager::shared().set(BrennixManager::kScreenshotBackgroundKey, false);
    EXPECT_EQ(store->previewImage(record), std::nullopt);
    EXPECT_FALSE(fs::exists(shot / "thumbnail.png"));

    // Switched on again so that the second half depends on the configuration alone.
    UserDefaultManager::shared().set(BrennixManager::kScreenshotBackgroundKey, true);
    auto config = VirtualMachineConfig::fromJSONText(readText(shot / "config.json"));
    // Changed only in the snapshot's own copy, so it is that file which decides and not the
    // machine's present configuration.
    config.security.screenshot = false;
    writeText(shot / "config.json", config.toJSONText());
    EXPECT_EQ(store->previewImage(record), std::nullopt);
    // The ban covers the screenshot itself as well as the preview made from it.
    EXPECT_EQ(store->loadBundleImage(record, "screenshot"), std::nullopt);
    EXPECT_FALSE(fs::exists(shot / "thumbnail.png"));
}

TEST_F(SnapshotPreviewTest, AScreenshotThatDoesNotDecodeGivesNoPreview) {
    writeText(shot / "screenshot.png", "not a picture");
    // Finding the file is not enough: a screenshot that cannot be decoded is not handed out in
    // place of the thumbnail either.
    EXPECT_EQ(store->previewImage(record), std::nullopt);
    EXPECT_FALSE(fs::exists(shot / "thumbnail.png"));
}

}  // namespace
}  // namespace brennix::test
