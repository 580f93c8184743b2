/*
 * Checks the template store: the list in "template.json" and the bundles beside it, each a copy of
 * a machine, a snapshot or another template. The first group works mostly on records added
 * straight to the list, with bundles made by hand where one is needed. The second group starts
 * from a full machine, copies it into a template, lists that template and makes machines from it.
 * Making a template takes two calls in order, the copy and then the listing, and results are
 * judged by whole folder trees as well as by the list, log, alerts and notifications.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "StoreTestFixture.h"
#include "core/UserDefaultManager.h"
#include "model/Network.h"
#include "platform/fs/CopyManifest.h"
#include "platform/image/RasterImage.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/FileSizeLimit.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;

class TemplateStoreTest : public StoreTest {
protected:
    fs::path listFile() const { return templatesFolder() / "template.json"; }

    // Writes the list before the store is made, so the store starts from exactly this text.
    std::unique_ptr<TemplateManager> storeOver(const std::string& text) {
        fs::create_directories(templatesFolder());
        writeText(listFile(), text);
        return std::make_unique<TemplateManager>(lib(), clock);
    }

    Template makeTemplate(const std::string& name, const std::string& source = "vm") const {
        Template record;
        // The random id gives templates of the same name separate bundles, and lets a test use a
        // record the list does not hold.
        record.id = common::UUID::random();
        record.source = source;
        record.name = name;
        record.notes = "notes of " + name;
        record.date = now;
        return record;
    }

    // The bundle is named after the id, so a template can be renamed without moving its files.
    fs::path templateBundle(const Template& record) const {
        return templatesFolder() / (record.id.toString() + ".zelk");
    }

    static std::vector<std::string> names(const std::vector<Template>& list) {
        std::vector<std::string> result;
        for (const Template& record : list) result.push_back(record.name);
        return result;
    }
};

// A store only reads until something changes: the templates folder and its list are made by
// the first change.
TEST_F(TemplateStoreTest, TheFirstChangeCreatesTheLibrary) {
    TemplateManager store(lib(), clock);
    EXPECT_EQ(store.templateDirectory(), templatesFolder());
    EXPECT_TRUE(store.templates().value().empty());
    // symlink_status does not follow links, so even a dangling link in the folder's place would
    // fail this.
    EXPECT_FALSE(fs::exists(fs::symlink_status(templatesFolder())));
    // Saving counts as a change although the list is empty: it makes the folder and writes an
    // empty array.
    ASSERT_TRUE(store.saveTemplates().success);
    EXPECT_EQ(readText(listFile()), "[]");
    EXPECT_TRUE(logged("Brennix", "Directory created successfully: " + templatesFolder().string()));
}

TEST_F(TemplateStoreTest, ARecordWithIdAndNameGetsItsFallbacksAndSavesSevenKeys) {
    auto store = storeOver(R"([{"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"Base"}])");
    ASSERT_EQ(store->templates().value().size(), 1u);
    const Template loaded = store->templates().value()[0];
    EXPECT_EQ(loaded.id.toString(), "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(loaded.source, "");
    EXPECT_EQ(loaded.notes, "");
    // A record without a date gets the time of the store's clock, not that of the system.
    EXPECT_EQ(loaded.date, now);
    EXPECT_EQ(loaded.os, OperatingSystem::linux);
    EXPECT_FALSE(loaded.favorite);
    EXPECT_EQ(loaded.tagColor, std::nullopt);
    EXPECT_EQ(loaded.group, std::nullopt);

    ASSERT_TRUE(store->saveTemplates().success);
    std::vector<std::string> keys;
    const auto list = nlohmann::json::parse(readText(listFile()));
    // The library's default JSON object keeps its keys sorted, hence the alphabetical order
    // expected. The color and the group have no value here and are left out of the file, which
    // leaves seven keys.
    for (const auto& [key, value] : list[0].items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"date", "favorite", "id", "name", "notes", "os",
                                              "source"}));
}

TEST_F(TemplateStoreTest, DatesReadAsStored) {
    struct Case {
        const char* json;
        std::optional<std::chrono::system_clock::time_point> expected;
    };
    // A number counts seconds from the start of 2001 in UTC, and may be negative or have a
    // fraction: -86400.5 goes back one day and half a second, to 23:59:59.5 on 2000-12-30. A text
    // with a day but no time is not taken for a date.
    for (const Case& entry : {
             Case{R"("2024-05-01T10:00:00Z")", date("2024-05-01T10:00:00Z")},
             Case{"86400", date("2001-01-02T00:00:00Z")},
             Case{"-86400.5", date("2000-12-30T23:59:59Z") + std::chrono::milliseconds(500)},
             Case{R"("2024-05-01")", std::nullopt},
             Case{"false", std::nullopt},
             Case{"[]", std::nullopt},
         }) {
        SCOPED_TRACE(entry.json);
        auto store = storeOver(std::string(R"([{"name":"a","date":)") + entry.json + "}]");
        // A date that does not read does not cost the record or the list.
        ASSERT_EQ(store->templates().value().size(), 1u);
        const StoredDate& stored = store->templates().value()[0].date;
        EXPECT_EQ(stored.instant(), entry.expected);
        // What holds no date is kept as it was stored, to be written back unchanged.
        if (!entry.expected) {
            EXPECT_EQ(stored.stored(), nlohmann::json::parse(entry.json));
        }
    }
}

TEST_F(TemplateStoreTest, AnUnreadableListIsReportedAndKept) {
    // One unknown system name makes the whole list unreadable, not just its record. The message
    // below gives the position and the key, as "[0].os".
    const std::string text = R"([{"name":"a","os":"Windows"}])";
    auto store = storeOver(text);
    const auto read = store->templates();
    EXPECT_FALSE(read);
    const auto load = alertMessages();
    ASSERT_EQ(load.size(), 1u);
    const std::string description = "Cannot decode \"" + listFile().string() +
                                    "\": [0].os: \"Windows\" is not a valid OperatingSystem";
    EXPECT_EQ(load[0], "Failed to load Templates " + description);
    // No list stands for the file: every reader meets why.
    EXPECT_EQ(read.message(), description);
    EXPECT_TRUE(logged("Brennix", load[0]));

    // Every change meets the same reason as the load. If one went through, the saved list would
    // replace the file and lose the records in it.
    const std::string saveFailure = "Failed to save Templates " + description;
    EXPECT_EQ(store->addTemplate(makeTemplate("new")), Outcome::failure(saveFailure));
    Template renamed = makeTemplate("renamed");
    EXPECT_EQ(store->updateTemplate(renamed), Outcome::failure(saveFailure));
    EXPECT_EQ(readText(listFile()), text);
    writeMachine("vm");
    const Template record = makeTemplate("copy");
    // Making a template is refused as well, and leaves no bundle that no list would name.
    EXPECT_FALSE(onWorker([&] {
                     return store->createTemplateFromVM(MachineTarget::resolvedNow(record.source),
                                                        record);
                 }).success);
    // The bundle's path comes from the record's id, so it can be looked for although the template
    // was never made.
    EXPECT_FALSE(fs::exists(templateBundle(record)));
}

TEST_F(TemplateStoreTest, NamesCompareByCanonicalEquivalenceAndTheFirstCounts) {
    TemplateManager store(lib(), clock);
    // The two names look alike but differ in bytes: here the accented letter is one code point,
    // while the second name has a plain "e" followed by the combining accent U+0301.
    Template first = makeTemplate("Caf\u00e9");
    first.group = "one";
    Template second = makeTemplate("Cafe\u0301");
    second.group = "two";
    store.addTemplate(first);
    store.addTemplate(second);
    EXPECT_TRUE(store.namedTemplate("Cafe\u0301").value().has_value());
    EXPECT_FALSE(store.namedTemplate("cafe").value().has_value());
    // Asked for by the second spelling, the answer is still the first record's group, because both
    // names count as equal and the earlier record wins. A name without the accent, as in the line
    // before, matches neither.
    EXPECT_EQ(store.groupOfTemplate("Cafe\u0301").value(), "one");
    EXPECT_EQ(store.bundleURLForTemplate("Caf\u00e9").value(), templateBundle(first));
    EXPECT_EQ(store.bundleURLForTemplate("missing").value(), std::nullopt);
}

TEST_F(TemplateStoreTest, UpdateKeepsSourceDateAndSystem) {
    TemplateManager store(lib(), clock);
    const Template stored = makeTemplate("before");
    store.addTemplate(stored);
    const std::string saved = readText(listFile());

    // Has an id of its own that the list does not hold, so there is nothing to update and the file
    // keeps its text.
    Template unknown = makeTemplate("elsewhere");
    EXPECT_EQ(store.updateTemplate(unknown), Outcome::failure("No Template found for elsewhere."));
    EXPECT_EQ(readText(listFile()), saved);
    EXPECT_FALSE(logged("vm", "Template elsewhere updated successfully"));

    // Every field but the id is changed, so the update can find its record by the id alone.
    Template edited = stored;
    edited.name = "after";
    edited.notes = "edited";
    edited.favorite = true;
    edited.tagColor = "Blue";
    edited.group = "Work";
    edited.source = "other";
    edited.os = OperatingSystem::macOS;
    edited.date = date("2020-01-01T00:00:00Z");
    EXPECT_EQ(store.updateTemplate(edited), Outcome::ok());
    // What should be stored is the edit with source, system and date put back: these say where the
    // template came from and when, and an edit does not change them.
    Template expected = edited;
    expected.source = stored.source;
    expected.os = stored.os;
    expected.date = stored.date;
    EXPECT_EQ(store.templates().value(), std::vector<Template>{expected});
    // The list on disk is compared too, since the store's own answer could come from memory.
    EXPECT_EQ(templatesFromJSONText(readText(listFile()), now), std::vector<Template>{expected});
    EXPECT_TRUE(logged("other", "Template after updated successfully"));
}

TEST_F(TemplateStoreTest, GroupsFavoritesAndRecentTemplates) {
    TemplateManager store(lib(), clock);
    // X and W share group B, Y is alone in A, and V has none. Y is also the only one that is no
    // favorite.
    for (const auto& [name, group] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"X", "B"}, {"Y", "A"}, {"W", "B"}, {"V", std::nullopt}}) {
        Template record = makeTemplate(name);
        record.group = group;
        record.favorite = name != "Y";
        store.addTemplate(record);
    }
    // Group names come sorted and once each: B is met first in the list and twice, yet the answer
    // is A, B.
    EXPECT_EQ(store.groupNames().value(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(names(store.favoriteTemplates().value()), (std::vector<std::string>{"X", "W", "V"}));

    // The latest use comes first, and a name without a template is passed over: Y, Z, X gives X,
    // Y.
    for (const char* name : {"Y", "Z", "X"}) UserDefaultManager::shared().addRecentTemplate(name);
    EXPECT_EQ(names(store.recentTemplates().value()), (std::vector<std::string>{"X", "Y"}));

    store.setGroup("V", "A");
    // Takes X out of its group, which leaves W as the only member of B.
    store.setGroup("X", std::nullopt);
    EXPECT_EQ(store.groupOfTemplate("V").value(), "A");
    EXPECT_EQ(store.groupOfTemplate("X").value(), std::nullopt);

    const std::string saved = readText(listFile());
    // A new name of nothing but whitespace, or one equal to the old, changes nothing, so the file
    // stays the same byte for byte.
    store.renameGroup("B", " \t");
    store.renameGroup("B", "B");
    EXPECT_EQ(readText(listFile()), saved);
    // Whitespace around the new name is cut off. W moves to C, and with V and Y in A the groups
    // are then A and C.
    store.renameGroup("B", "\tC  ");
    EXPECT_EQ(store.groupNames().value(), (std::vector<std::string>{"A", "C"}));
    // A second store reads the file afresh, so this shows that the group changes were saved and
    // not only held in memory.
    EXPECT_EQ(TemplateManager(lib(), clock).templates().value(), store.templates().value());
}

TEST_F(TemplateStoreTest, TemplateConfiguration) {
    TemplateManager store(lib(), clock);
    const Template record = makeTemplate("Base", "origin");
    store.addTemplate(record);

    // Only an unknown name is none; a listed template whose configuration does not read says
    // why, naming the file.
    const fs::path configFile = templateBundle(record) / "config.json";
    // An unknown name gives a result without a configuration, while a listed template without its
    // file gives a failure marked as missing. The list variant raises no alert for either;
    // templateConfig does for both.
    EXPECT_EQ(store.templateConfigForList("missing").value(), std::nullopt);
    EXPECT_TRUE(store.templateConfigForList("Base").missing());
    EXPECT_TRUE(alertMessages().empty());
    EXPECT_EQ(store.templateConfig("missing").value(), std::nullopt);
    EXPECT_TRUE(store.templateConfig("Base").missing());
    fs::create_directories(templateBundle(record));
    // The bundle is there now and only the file is absent, so the alerts checked below are still
    // the two from before.
    const auto unread = store.templateConfig("Base");  // no "config.json": not reported
    ASSERT_TRUE(unread.missing());
    EXPECT_EQ(unread.failure().file, configFile);
    EXPECT_EQ(alertMessages(), (std::vector<std::string>{"No Template found for missing",
                                                         "No Template bundle found for Base"}));
    EXPECT_TRUE(logged("origin", "No Template bundle found for Base"));

    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    auto json = nlohmann::json::parse(config.toJSONText());
    // Without an id in the file, the reader has to supply one. The two reads below must agree on
    // it, so it may not be made up anew at each read.
    json["general"].erase("id");
    writeText(templateBundle(record) / "config.json", json.dump());
    const auto first = store.templateConfig("Base");
    const auto second = store.templateConfigForList("Base");
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->general.id, (*second)->general.id);

    VirtualMachineConfig edited = **first;
    edited.cpuMemory.cpuCount = 3;
    EXPECT_TRUE(store.saveTemplateConfig("Base", edited, store.templateConfigStamp("Base")).success);
    EXPECT_EQ(store.templateConfig("Base").value()->cpuMemory.cpuCount, 3);

    // A save that cannot write says so, and the stored configuration stays.
    const std::string stored = readText(templateBundle(record) / "config.json");
    edited.cpuMemory.cpuCount = 5;
    {
        // Sixteen bytes are far too few for a configuration, so the write fails. The old text must
        // survive, which it would not if the file were cut short before the new text was written.
        // The limit ends with the block.
        const FileSizeLimit limit(16);
        EXPECT_FALSE(store.saveTemplateConfig("Base", edited, store.templateConfigStamp("Base")).success);
    }
    EXPECT_EQ(readText(templateBundle(record) / "config.json"), stored);
    EXPECT_EQ(store.templateConfig("Base").value()->cpuMemory.cpuCount, 3);
    // A save under an unknown name is answered as a failure and makes no template.
    EXPECT_EQ(store.saveTemplateConfig("Missing", edited, store.templateConfigStamp("Missing")),
              Outcome::failure("No Template found for Missing"));
}

TEST_F(TemplateStoreTest, APreviewIsAThirdOfTheScreenshot) {
    TemplateManager store(lib(), clock);
    const Template record = makeTemplate("Base");
    store.addTemplate(record);
    fs::create_directories(templateBundle(record));
    writeText(templateBundle(record) / "config.json",
              VirtualMachineConfig::initDefault().toJSONText());
    // Four bytes for each pixel. The sides divide evenly by three, so the expected 400 by 300 does
    // not depend on rounding.
    RasterImage image{1200, 900, std::vector<std::uint8_t>(1200 * 900 * 4, 0x40)};
    ASSERT_TRUE(writePNG(image, templateBundle(record) / "screenshot.png").success);

    // With the setting off there is no preview, even though the screenshot is there.
    UserDefaultManager::shared().set(BrennixManager::kScreenshotBackgroundKey, false);
    EXPECT_EQ(store.previewImage(record), std::nullopt);
    UserDefaultManager::shared().set(BrennixManager::kScreenshotBackgroundKey, true);
    const auto preview = store.previewImage(record);
    // The answer is a path, not an image: the reduced picture is kept in the template's bundle and
    // loaded from there.
    ASSERT_EQ(preview, templateBundle(record) / "thumbnail.png");
    const auto thumbnail = loadImageFile(*preview);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width, 400);
    EXPECT_EQ(thumbnail->height, 300);
}

// Starts from a machine whose content can be recognized in a copy: three known network addresses,
// statistics that are not fresh and a list of linked clones. A test can thus tell what was copied,
// what was replaced and what was left out.
class TemplateCopyTest : public TemplateStoreTest {
protected:
    void SetUp() override {
        TemplateStoreTest::SetUp();
        machine = writeMachine("vm", [](VirtualMachineConfig& config) {
            config.networks.clear();
            for (int i = 0; i < 3; ++i) {
                Network adapter = Network::initDefault();
                // The addresses run from an ending of 00 to 02. The index fills the last digit, so
                // it has to stay below ten.
                adapter.macAddress = "02:00:00:00:00:0" + std::to_string(i);
                config.networks.push_back(adapter);
            }
        });
        // Used statistics, so that a machine made from the template can be seen to start with
        // fresh ones.
        Stats stats = Stats::fresh();
        stats.lastStartedAt = date("2025-01-01T00:00:00Z");
        stats.lastStoppedAt = stats.lastStartedAt;
        stats.totalUptimeSeconds = 999;
        stats.sessionHistory = {{date("2025-01-01T00:00:00Z"), date("2025-01-01T01:00:00Z")}};
        writeText(bundle("vm") / "stats.json", stats.toJSONText());
        writeText(bundle("vm") / "linked-clones.json", R"({"clones":[]})");
        // The machine's files are all written before the library loads its items, and the queue is
        // then served for whatever the load posted.
        lib().loadItems();
        mainQueue.runPending();
        store = std::make_unique<TemplateManager>(lib(), clock);
    }

    // Makes a template of the machine and registers it.
    Template registered(const std::string& name) {
        // The copy only makes the bundle; the listing that follows puts the record in the list.
        // Both have to succeed before a test can find the template by name.
        const Template record = makeTemplate(name);
        EXPECT_EQ(onWorker([&] {
                      return store->createTemplateFromVM(MachineTarget::resolvedNow(record.source),
                                                         record);
                  }),
                  Outcome::ok());
        EXPECT_EQ(store->listNewTemplate(record), Outcome::ok("Templating successful!"));
        return record;
    }

    VirtualMachineConfig machine;
    std::unique_ptr<TemplateManager> store;
};

TEST_F(TemplateCopyTest, FromAMachineWithoutItsLedger) {
    const Template record = registered("Base");
    auto expected = treeOf(bundle("vm"));
    // The list of linked clones belongs to the machine itself, so a template made from the machine
    // goes without it.
    expected.erase("linked-clones.json");
    // asCopy adds the two files a copy has beyond its source: the record of the template and the
    // list of its files. The content of the latter is replaced by the same fixed text on both
    // sides.
    EXPECT_EQ(copyTreeOf(templateBundle(record)), asCopy(expected, templatesToJSONText({record})));
    EXPECT_TRUE(logged("vm", "Template Base created successfully"));
    EXPECT_EQ(notificationBodies(),
              std::vector<std::string>{"Base: Template created successfully"});

    // A new id but a name already listed: the name alone is enough to refuse it, and no bundle is
    // left.
    const Template taken = makeTemplate("Base");
    EXPECT_EQ(onWorker([&] {
                  return store->createTemplateFromVM(MachineTarget::resolvedNow(taken.source),
                                                     taken);
              }),
              Outcome::failure("Template name already exists"));
    EXPECT_FALSE(fs::exists(templateBundle(taken)));

    // A clone copies the template, which stays as it was.
    const auto original = treeOf(templateBundle(record));
    Template clone = makeTemplate("Clone");
    EXPECT_EQ(onWorker([&] { return store->cloneTemplate(clone, record); }), Outcome::ok());
    // The clone's files match those of the template it came from, except that the record inside is
    // the clone's own.
    EXPECT_EQ(copyTreeOf(templateBundle(clone)), asCopy(original, templatesToJSONText({clone})));
    EXPECT_EQ(treeOf(templateBundle(record)), original);
}

TEST_F(TemplateCopyTest, FromASnapshotEveryFileStays) {
    // The snapshot is a real one, made from the machine on disk, so its tree can be compared with
    // the template's.
    auto snapshots = std::make_shared<SnapshotManager>(lib().openedTarget("vm"), lib(), clock);
    const Snapshot snapshot = makeRecord("s");
    ASSERT_TRUE(onWorker([&] { return snapshots->createSnapshot(snapshot); }).success);

    const Template record = makeTemplate("From snapshot");
    EXPECT_EQ(onWorker([&] {
                  return store->createTemplateFromSnapshot(
                      MachineTarget::resolvedNow(record.source), record, snapshot);
              }),
              Outcome::ok());
    // Nothing is told of a template before it is listed.
    EXPECT_FALSE(logged("vm", "Template From snapshot created successfully from snapshot s"));
    // With the snapshot's name given, the log entry says which snapshot the template came from.
    EXPECT_EQ(store->listNewTemplate(record, snapshot.name), Outcome::ok("Templating successful!"));
    EXPECT_EQ(copyTreeOf(templateBundle(record)),
              asCopy(treeOf(snapshotBundle("vm", snapshot)), templatesToJSONText({record})));
    // A copy of a snapshot keeps the list of linked clones, unlike a copy made from the machine
    // directly.
    EXPECT_TRUE(fs::exists(templateBundle(record) / "linked-clones.json"));
    EXPECT_TRUE(logged("vm", "Template From snapshot created successfully from snapshot s"));

    const Template missing = makeTemplate("Missing");
    // This snapshot was never made, so there is no bundle to copy. The answer names the path, and
    // no half-made template stays behind.
    const Snapshot gone = makeRecord("gone");
    const CommandResult failed = onWorker([&] {
        return store->createTemplateFromSnapshot(MachineTarget::resolvedNow(missing.source),
                                                 missing, gone);
    });
    EXPECT_EQ(failed.message, "Templating error: Cannot copy \"" +
                                  snapshotBundle("vm", gone).string() +
                                  "\": No such file or directory");
    EXPECT_FALSE(fs::exists(templateBundle(missing)));
}

TEST_F(TemplateCopyTest, AMachineIsMadeWithItsOwnIdentifierNewAddressesNameAndStatistics) {
    const Template record = registered("Base");
    // The last argument asks for new network addresses; the machine made further down passes
    // false.
    EXPECT_EQ(onWorker([&] { return store->createVMFromTemplate("made", record, true); }),
              Outcome::ok("Virtual Machine Creation from Template successful!"));

    const auto config =
        VirtualMachineConfig::fromJSONText(readText(bundle("made") / "config.json"));
    EXPECT_EQ(config.general.name, "made");
    // A machine of its own: the source keeps its identifier to itself.
    EXPECT_NE(config.general.id.toString(), machine.general.id.toString());
    std::set<std::string> addresses;
    ASSERT_EQ(config.networks.size(), 3u);
    for (std::size_t i = 0; i < config.networks.size(); ++i) {
        const std::string mac = config.networks[i].macAddress;
        addresses.insert(mac);
        EXPECT_NE(mac, machine.networks[i].macAddress);
        // In the first byte of an address, bit 0 marks multicast and bit 1 a locally administered
        // address. The mask keeps these two: 0x5A & 0x03 is 0x02 and passes, while 0x01 or 0x03
        // would not.
        const int first = std::stoi(mac.substr(0, 2), nullptr, 16);
        EXPECT_EQ(first & 0x03, 0x02) << mac;  // locally administered, unicast
    }
    // A set drops duplicates, so three entries mean that no two adapters were given the same
    // address.
    EXPECT_EQ(addresses.size(), 3u);
    EXPECT_EQ(lib().configRead("made", true), config);
    // The template holds 999 seconds of uptime; the new machine begins with none of it.
    EXPECT_EQ(Stats::fromJSONText(readText(bundle("made") / "stats.json")), Stats::fresh());
    // These two files are copied byte for byte, so the new machine takes over the template's NVRAM
    // and its "MachineIdentifier". Only the id in the configuration is new.
    EXPECT_EQ(readText(bundle("made") / "NVRAM"), readText(templateBundle(record) / "NVRAM"));
    EXPECT_EQ(readText(bundle("made") / "MachineIdentifier"),
              readText(templateBundle(record) / "MachineIdentifier"));
    EXPECT_TRUE(logged("made", "Virtual Machine created successfully from template: Base"));
    EXPECT_EQ(notificationBodies().back(),
              "made: Virtual Machine created successfully from template Base");

    // Without new addresses the template's stay.
    EXPECT_TRUE(
        onWorker([&] { return store->createVMFromTemplate("same", record, false); }).success);
    const auto same = VirtualMachineConfig::fromJSONText(readText(bundle("same") / "config.json"));
    for (std::size_t i = 0; i < same.networks.size(); ++i) {
        EXPECT_EQ(same.networks[i].macAddress, machine.networks[i].macAddress);
    }

    // Each machine made from the template has an identifier of its own, so the source and each
    // copy are found by their identifiers alone (as a linked clone finds its parent).
    EXPECT_EQ(std::set<std::string>({machine.general.id.toString(), config.general.id.toString(),
                                     same.general.id.toString()})
                  .size(),
              3u);
    // The library loads its items again, so that the lookups by id below cover the two new
    // machines as well.
    lib().loadItems();
    mainQueue.runPending();
    for (const auto& [name, id] : std::vector<std::pair<std::string, common::UUID>>{
             {"vm", machine.general.id}, {"made", config.general.id}, {"same", same.general.id}}) {
        EXPECT_EQ(lib().namesForId(id), std::vector<std::string>{name}) << name;
    }
}

TEST_F(TemplateCopyTest, AMachineIsNeverMadeOverSomethingElse) {
    const Template record = registered("Base");
    // A folder that was put there without the library's doing and is no machine. It still takes
    // the name, and its content must stay.
    fs::create_directories(bundle("unlisted"));
    writeText(bundle("unlisted") / "mine.txt", "not the template's");
    struct Case {
        std::string name;
        std::string message;
    };
    for (const Case& entry : {
             Case{"vm", "Virtual Machine already exists"},
             Case{"unlisted", "Virtual Machine already exists"},
             Case{"../x", "Virtual Machine Creation error: Invalid Virtual Machine name \"../x\"."},
             Case{"", "Virtual Machine Creation error: Invalid Virtual Machine name \"\"."},
         }) {
        SCOPED_TRACE(entry.name);
        // The whole bundles folder is recorded for each case, so a refusal that left or changed a
        // file anywhere in it would show.
        const auto before = treeOf(folder());
        EXPECT_EQ(onWorker([&] { return store->createVMFromTemplate(entry.name, record, true); }),
                  Outcome::failure(entry.message));
        EXPECT_EQ(treeOf(folder()), before);
    }
    // The name "../x" would lead to a place next to the bundles folder, which the comparison above
    // does not cover, so it is looked for separately.
    EXPECT_FALSE(fs::exists(folder().parent_path() / "x.zelk"));
}

TEST_F(TemplateCopyTest, AConfigurationThatCannotBeReadOrSavedLeavesNoMachine) {
    const Template broken = registered("Broken");
    // Damaged after the template was listed, so it is the making of the machine that meets the
    // problem.
    writeText(templateBundle(broken) / "config.json", "{");
    const Template record = registered("Base");
    // Every file of the template fits under the limit; the configuration with the longer name
    // does not.
    writeText(templateBundle(record) / "NVRAM", variableStoreText(64));
    // As a template made with that NVRAM lists its files.
    writeCopyManifest(templateBundle(record));
    // The limit is the exact size of the template's configuration, so the file can still be
    // copied. The new machine's name has 30 characters in place of the two of "vm", which takes
    // its configuration over the limit.
    const auto limit = fs::file_size(templateBundle(record) / "config.json");
    const std::string name = "a machine named at some length";
    struct Case {
        const char* label;
        const Template& from;
        std::optional<rlim_t> limit;
        std::string message;
    };
    const Case cases[] = {
        {"undecodable", broken, std::nullopt,
         // Refused before anything is copied: the template is not whole.
         "Virtual Machine Creation error: the template 'Broken' is not whole: its \"config.json\" "
         "does not read: config: invalid JSON: parse error at line 1, column 2: syntax error "
         "while parsing object key - unexpected end of input; expected string literal."},
        {"unsaved", record, limit,
         "Virtual Machine Creation error: The file \"config.json\" couldn't be saved."},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.label);
        const auto before = treeOf(folder());
        CommandResult result;
        {
            // Set only for the case that needs it, and lifted at the end of the block, before the
            // checks and the next case.
            std::optional<FileSizeLimit> capped;
            if (entry.limit) capped.emplace(*entry.limit);
            result = onWorker([&] { return store->createVMFromTemplate(name, entry.from, false); });
        }
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, entry.message);
        // The folder is as it was, so the files copied before the save failed are gone again.
        EXPECT_EQ(treeOf(folder()), before);
        EXPECT_FALSE(lib().configRead(name, true));
    }
    // Nothing was left behind in the name's way.
    EXPECT_EQ(onWorker([&] { return store->createVMFromTemplate(name, record, false); }),
              Outcome::ok("Virtual Machine Creation from Template successful!"));
}

TEST_F(TemplateCopyTest, Deleting) {
    const Template kept = registered("Kept");
    const Template gone = registered("Gone");
    // The bundle goes without the store's knowledge. The deletion is then refused and the record
    // stays in the list, as the next checks show.
    fs::remove_all(templateBundle(kept));
    EXPECT_EQ(store->deleteTemplate(kept), Outcome::failure("No Template found for Kept."));
    EXPECT_EQ(names(store->templates().value()), (std::vector<std::string>{"Kept", "Gone"}));
    EXPECT_EQ(alertMessages(), std::vector<std::string>{"No Template found for Kept."});

    EXPECT_EQ(store->deleteTemplate(gone), Outcome::ok());
    EXPECT_FALSE(fs::exists(templateBundle(gone)));
    EXPECT_EQ(names(store->templates().value()), std::vector<std::string>{"Kept"});
    // The list on disk lost the record too; `now` would stand in for a record without a date.
    EXPECT_EQ(names(templatesFromJSONText(readText(listFile()), now)),
              std::vector<std::string>{"Kept"});
    EXPECT_TRUE(logged("vm", "Template Gone deleted successfully"));
    EXPECT_EQ(notificationBodies().back(), "Gone: Template deleted successfully");

    // A list that does not read (read again before the change: another store may have changed
    // it) is answered with why, and the bundle stays.
    const Template last = registered("Last");
    // A folder in place of the list makes reading fail whatever rights the test runs with, which
    // taking away the read permission would not do for root.
    fs::remove(listFile());
    fs::create_directory(listFile());
    const Outcome answer = store->deleteTemplate(last);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.message, "Failed to delete template Last: Cannot read \"" +
                                  listFile().string() + "\": Is a directory");
    EXPECT_EQ(alertMessages().back(), answer.message);
    // The list is read before the bundle is touched, so a failed read leaves the template's files
    // whole.
    EXPECT_TRUE(fs::exists(templateBundle(last)));
    EXPECT_FALSE(store->templates().ok());
}

}  // namespace
}  // namespace brennix::test
