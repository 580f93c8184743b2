/*
 * Checks how the library keeps a search index of its machines: what an item contains, when entries
 * are written, replaced or removed, and how failures and asynchronous runs are reported. Most
 * tests write bundles, call makeIndexedLibrary, act through lib() and then read the index back as
 * JSON files, one per machine name. A counter in the fixture tells how often the shortcuts were
 * refreshed, which also happens while the index is switched off. Clock, locale and time zone are
 * fixed because descriptions contain formatted dates.
 */
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/Digest.h"
#include "core/UserDefaultManager.h"
#include "library/LibraryTestFixture.h"
#include "model/Stats.h"
#include "platform/search/FileSearchIndex.h"

namespace brennix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// Both constants are UTC instants, since sys_days counts days of the system clock: 1 May 2024 at
// 10:00, and 2 March 2023 at 08:00 for the creation date.
constexpr system_clock::time_point kNow = sys_days{2024y / May / 1} + 10h;
constexpr system_clock::time_point kCreated = sys_days{2023y / March / 2} + 8h;

// An index whose every operation fails, reporting from another thread after the call returned.
class FailingSearchIndex : public SearchIndex {
public:
    void indexSearchableItems(const std::vector<SearchableItem>& items,
                              Completion completion) override {
        // Counted in the calling thread before the failure is reported, so the total is complete
        // when the call returns, without join().
        indexedCount += static_cast<int>(items.size());
        fail(std::move(completion));
    }
    void deleteSearchableItems(const std::vector<std::string>&, Completion completion) override {
        fail(std::move(completion));
    }
    void deleteAllSearchableItems(Completion completion) override { fail(std::move(completion)); }

    // Waits until every completion has reported.
    void join() {
        // Clearing the vector destroys the jthreads, and that joins them. The lock is held
        // meanwhile, so a completion must not call back into this index: fail() would wait for the
        // same mutex and neither side could go on.
        const std::lock_guard lock(mutex_);
        threads_.clear();
    }

    std::atomic<int> indexedCount{0};

private:
    void fail(Completion completion) {
        const std::lock_guard lock(mutex_);
        // The thread owns the completion and uses no member of the index. The short sleep lets the
        // call return first, so callers meet a late answer.
        threads_.emplace_back([completion = std::move(completion)] {
            std::this_thread::sleep_for(5ms);
            completion(std::string("No space left on device"));
        });
    }

    std::mutex mutex_;
    // The jthread destructor joins, so destroying the index also waits for completions that are
    // still to report.
    std::vector<std::jthread> threads_;
};

// The library with a file index in the test's data folder, a fixed clock, ICU pinned to en_US
// and UTC, and a counting shortcut hook.
class SearchTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // ICU's defaults belong to the whole process, so the old ones are saved before they are
        // replaced and TearDown can put them back for other tests.
        savedLocale_ = icu::Locale::getDefault();
        savedZone_.reset(icu::TimeZone::createDefault());
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale("en_US"), status);
        // adoptDefault takes ownership of the zone, so it must not be deleted here.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
        services.clock = [] { return system_clock::time_point(kNow); };
    }

    void TearDown() override {
        // The base class is torn down first, while the pinned locale and zone still apply; they
        // are restored last.
        LibraryTest::TearDown();
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(savedLocale_, status);
        // ICU takes ownership here too, so the pointer is released; with get() the zone would be
        // deleted twice.
        icu::TimeZone::adoptDefault(savedZone_.release());
    }

    BrennixManager& makeIndexedLibrary(bool indexOn) {
        // The switch is set before the library is made, so the library starts with it. The hook
        // can be installed only afterwards, and refreshes before that point are not counted.
        UserDefaultManager::shared().set(BrennixManager::kSpotlightIndexKey, indexOn);
        BrennixManager& library = makeLibrary();
        library.hooks().setRefreshShortcutParameters([this] { ++shortcutRefreshes; });
        return library;
    }

    fs::path searchFolder() const { return dataHome() / "Brennix" / "search"; }

    // The stored entries by file name.
    std::set<std::string> entryFiles() const {
        std::set<std::string> names;
        if (!fs::exists(searchFolder())) return names;
        for (const auto& entry : fs::directory_iterator(searchFolder())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // The name is hashed, so equal machine names lead to the same file. That is why a later item
    // replaces an earlier one instead of standing beside it.
    static std::string entryFile(const std::string& machine) {
        return common::md5Hex(machine) + ".json";
    }

    nlohmann::json storedEntry(const std::string& machine) const {
        // Malformed text makes parse throw, which GoogleTest reports as a failure of the running
        // test.
        return nlohmann::json::parse(readText(searchFolder() / entryFile(machine)));
    }

    // Writes a machine with a known distro, description and creation date, so that fields of its
    // item can be compared exactly. The flag sets just the statistics switch; a test that wants a
    // last use has to write stats.json itself.
    VirtualMachineConfig ubuntu(const std::string& name, bool stats) {
        return writeMachine(name, [stats](VirtualMachineConfig& config) {
            config.general.distro = OperatingSystemDistro::ubuntu;
            config.general.descr = "build host";
            config.security.stats = stats;
            config.date = kCreated;
        });
    }

    bool loggedLibrary(const std::string& message) { return logged("Brennix", message); }

    int shortcutRefreshes = 0;

private:
    icu::Locale savedLocale_;
    std::unique_ptr<icu::TimeZone> savedZone_;
};

TEST_F(SearchTest, CreatedUbuntuMachineWithStatisticsIsIndexedWithoutALastUse) {
    makeIndexedLibrary(true);
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = "Build Box";
    config.general.distro = OperatingSystemDistro::ubuntu;
    config.disks.clear();
    // A precondition, not a result: with statistics on by default, the missing last use below must
    // come from the machine never having started.
    ASSERT_TRUE(config.security.stats);

    ASSERT_TRUE(lib().createVirtualMachine(config, [](bool) {}).success);
    // Runs what the creation left on the main queue before the index and the counter are read.
    mainQueue.runPending();

    EXPECT_EQ(entryFiles(), std::set<std::string>{entryFile("Build Box")});
    const nlohmann::json entry = storedEntry("Build Box");
    const std::string description = entry.at("contentDescription");
    // Never started: no last use is made up.
    EXPECT_EQ(description, "Brennix Linux Ubuntu Virtual Machine");
    EXPECT_FALSE(entry.contains("lastUsedDate")) << entry.dump();
    EXPECT_EQ(shortcutRefreshes, 1);
    EXPECT_TRUE(logged("Build Box", "Virtual Machine Build Box entered into the search index."));
}

TEST_F(SearchTest, ItemOfAMachineWithStatistics) {
    const VirtualMachineConfig config = ubuntu("vm", true);
    const system_clock::time_point started = sys_days{2024y / April / 30} + 18h + 5min;
    Stats stats = Stats::fresh();
    // After these three assignments the machine stopped on 1 May at 10:00 and last started on 30
    // April at 18:05. The two differ so that the checks below can tell that the last use is the
    // start, not the stop.
    stats.lastStartedAt = kNow;
    stats.lastStoppedAt = stats.lastStartedAt;
    stats.lastStartedAt = started;
    writeText(bundle("vm") / "stats.json", stats.toJSONText());
    makeIndexedLibrary(true);

    const SearchableItem item = lib().makeSearchableItem(config);

    EXPECT_EQ(item.uniqueIdentifier, common::md5Hex("vm"));
    EXPECT_EQ(item.domainIdentifier, "com.dunmere.brennix.vm");
    EXPECT_EQ(item.contentType, "package");
    EXPECT_EQ(item.title, "vm");
    EXPECT_EQ(item.displayName, "vm");
    EXPECT_EQ(item.contentCreationDate, kCreated);
    EXPECT_EQ(item.kind, "Virtual Machine");
    // In en_US 18:05 reads 6:05 PM. The comparison ends before the PM because ICU releases differ
    // in the kind of space they put there.
    EXPECT_TRUE(item.contentDescription.starts_with(
        "Brennix Linux Ubuntu Virtual Machine - Last Used: Apr 30, 2024, 6:05"))
        << item.contentDescription;
    EXPECT_EQ(item.lastUsedDate, started);
    EXPECT_EQ(item.textContent, "build host");
    // The keyword "vm" is expected twice, so duplicates are kept. The third place holds the
    // operating system, which the next test reads by its index.
    EXPECT_EQ(item.keywords, (std::vector<std::string>{"virtual machine", "vm", "Linux", "vm"}));
    EXPECT_EQ(item.thumbnailIcon, "AppIcon");
}

TEST_F(SearchTest, DescriptionsWithoutStatistics) {
    struct Case {
        OperatingSystem os;
        OperatingSystemDistro distro;
        std::string description;
    };
    // A distro that is just the system itself leaves its place in the text empty while the spaces
    // on both sides stay, hence the two spaces in the second and third descriptions.
    const std::vector<Case> cases = {
        {OperatingSystem::linux, OperatingSystemDistro::ubuntu,
         "Brennix Linux Ubuntu Virtual Machine"},
        {OperatingSystem::linux, OperatingSystemDistro::linux, "Brennix Linux  Virtual Machine"},
        {OperatingSystem::macOS, OperatingSystemDistro::macOS, "Brennix macOS  Virtual Machine"},
        {OperatingSystem::macOS, OperatingSystemDistro::sonoma,
         "Brennix macOS Sonoma Virtual Machine"},
    };
    makeIndexedLibrary(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // This configuration is never written to a bundle; the item is built from the argument
        // alone.
        VirtualMachineConfig config = VirtualMachineConfig::initDefault();
        config.general.name = "vm";
        config.general.os = c.os;
        config.general.distro = c.distro;
        config.security.stats = false;

        const SearchableItem item = lib().makeSearchableItem(config);

        EXPECT_EQ(item.contentDescription, c.description);
        EXPECT_EQ(item.lastUsedDate, std::nullopt);
        EXPECT_EQ(item.keywords[2], c.os == OperatingSystem::linux ? "Linux" : "macOS");
    }
}

TEST_F(SearchTest, ThumbnailFollowsTheMainWindowWhileOneExists) {
    const VirtualMachineConfig config = ubuntu("vm", false);
    makeIndexedLibrary(true);
    lib().hooks().setMainWindowIconName([](const std::string& name) { return "icon-" + name; });
    EXPECT_EQ(lib().makeSearchableItem(config).thumbnailIcon, "icon-vm");
    // An empty function stands for having no main window. The icon name is asked for whenever an
    // item is made, so the very next item falls back to the application icon.
    lib().hooks().setMainWindowIconName({});
    EXPECT_EQ(lib().makeSearchableItem(config).thumbnailIcon, "AppIcon");
}

TEST_F(SearchTest, IndexOffChangesNothingButRefreshesTheShortcuts) {
    // An entry left from before the index was switched off stays.
    fs::create_directories(searchFolder());
    // The bare "{}" serves as a marker: if the library wrote this entry, the text would change,
    // and if it removed it, the file would be missing.
    writeText(searchFolder() / entryFile("vm"), "{}");
    makeIndexedLibrary(false);
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = "vm";
    config.disks.clear();

    ASSERT_TRUE(lib().createVirtualMachine(config, [](bool) {}).success);
    mainQueue.runPending();
    // The counter goes from 1 after the creation to 3 after the update, 4 after the deletion and 5
    // after the rebuild, although the index is off throughout.
    EXPECT_EQ(shortcutRefreshes, 1);

    config = *lib().configRead("vm");
    config.general.descr = "changed";
    ASSERT_TRUE(lib().updateVirtualMachine("vm", config, lib().configStamp("vm")).success);
    EXPECT_EQ(shortcutRefreshes, 3);  // the old entry's removal and the new one

    ASSERT_TRUE(lib().deleteVirtualMachine(MachineTarget::resolvedNow("vm")).success);
    EXPECT_EQ(shortcutRefreshes, 4);

    lib().reindexSpotlight();
    EXPECT_EQ(shortcutRefreshes, 5);

    // The machine itself is deleted by now, yet its old entry is still there with the same text:
    // neither the deletion nor the rebuild touched the index.
    EXPECT_EQ(entryFiles(), std::set<std::string>{entryFile("vm")});
    EXPECT_EQ(readText(searchFolder() / entryFile("vm")), "{}");
}

TEST_F(SearchTest, LaterItemOfTheSameNameReplacesTheEarlierOne) {
    VirtualMachineConfig first = ubuntu("vm", false);
    makeIndexedLibrary(true);
    lib().updateSpotlightItem(first);

    // Same name but a different description, with no distro or date set, so the stored text tells
    // which of the two items won.
    VirtualMachineConfig second = VirtualMachineConfig::initDefault();
    second.general.name = "vm";
    second.general.descr = "the second machine";
    second.security.stats = false;
    lib().updateSpotlightItem(second);

    EXPECT_EQ(entryFiles(), std::set<std::string>{entryFile("vm")});
    EXPECT_EQ(storedEntry("vm").at("textContent"), "the second machine");

    lib().removeSpotlightItem("vm");
    EXPECT_TRUE(entryFiles().empty());
    EXPECT_TRUE(logged("vm", "Virtual Machine vm removed from the search index."));
    // Two updates and one removal, with one refresh for each.
    EXPECT_EQ(shortcutRefreshes, 3);
}

TEST_F(SearchTest, RebuildListsAnUnreadableConfigurationSayingWhyAndReportsSuccess) {
    // Switched on so that the closing notification is delivered and can be checked.
    UserDefaultManager::shared().set("notifications", true);
    ubuntu("a", false);
    writeMachine("bad");
    // Overwrites the valid file that writeMachine has just made, so the machine is still listed
    // but its configuration does not parse.
    writeText(bundle("bad") / "config.json", "{ not json");
    ubuntu("c", true);
    fs::create_directories(searchFolder());
    // An entry without a machine. It must be missing afterwards, which shows that the rebuild
    // empties the index rather than just adding to it.
    writeText(searchFolder() / entryFile("gone"), "{}");
    makeIndexedLibrary(true);

    lib().reindexSpotlight();

    EXPECT_EQ(entryFiles(),
              (std::set<std::string>{entryFile("a"), entryFile("bad"), entryFile("c")}));
    // No main window yet: the application icon.
    EXPECT_EQ(storedEntry("a").at("thumbnailIcon"), "AppIcon");
    EXPECT_EQ(storedEntry("c").at("thumbnailIcon"), "AppIcon");
    // The machine whose configuration does not read is found by its name, and says why.
    const auto bad = storedEntry("bad");
    EXPECT_EQ(bad.at("title"), "bad");
    const std::string said = bad.at("contentDescription");
    // Only the beginning is compared, up to the path of the file; what follows is the detail of
    // the decoding error.
    EXPECT_TRUE(said.starts_with("Configuration cannot be read: Cannot decode \"" +
                                 (bundle("bad") / "config.json").string() + "\": "))
        << said;
    // The rebuild refreshes the shortcuts once as a whole, not once for each of its three entries.
    EXPECT_EQ(shortcutRefreshes, 1);
    EXPECT_TRUE(loggedLibrary("Search index deleted."));
    EXPECT_TRUE(loggedLibrary("Search indexing finished."));
    const auto messages = alertMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("Failed to load VM config for bad: ")) << messages[0];
    // The notification is looked for after the main queue has moved on by a second, not straight
    // after the rebuild.
    mainQueue.advance(1s);
    ASSERT_EQ(notifications.notifications().size(), 1u);
    EXPECT_EQ(notifications.notifications()[0].title, "Search Index");
    EXPECT_EQ(notifications.notifications()[0].body, "Search indexing completed successfully.");
}

TEST_F(SearchTest, ClearingEmptiesTheIndexWithoutRefreshingTheShortcuts) {
    ubuntu("a", false);
    // The index is off here, yet the entry written below must still go: clearing does not depend
    // on the switch.
    makeIndexedLibrary(false);
    fs::create_directories(searchFolder());
    writeText(searchFolder() / entryFile("a"), "{}");

    lib().clearSpotlightIndex();

    EXPECT_TRUE(entryFiles().empty());
    EXPECT_EQ(shortcutRefreshes, 0);
    EXPECT_TRUE(loggedLibrary("Search index deleted."));
}

TEST_F(SearchTest, IndexFailuresAreOnlyLogged) {
    UserDefaultManager::shared().set("notifications", true);
    auto failing = std::make_shared<FailingSearchIndex>();
    // Has to be in place before makeIndexedLibrary, so that the library is made with the failing
    // index.
    services.searchIndex = failing;
    const VirtualMachineConfig config = ubuntu("a", false);
    ubuntu("b", false);
    makeIndexedLibrary(true);

    lib().updateSpotlightItem(config);
    lib().removeSpotlightItem("a");
    lib().reindexSpotlight();

    // The rebuild went on after the failed clear and sent both items in one call.
    EXPECT_EQ(failing->indexedCount.load(), 3);
    // These two messages are checked before join(), so reindexSpotlight has to wait for its own
    // completions before it returns.
    EXPECT_TRUE(loggedLibrary("Search index deletion failed. No space left on device"));
    EXPECT_TRUE(loggedLibrary("Search indexing failed. No space left on device"));
    // The update and the removal of a single machine do not wait for their answer, so their
    // messages are certain to be logged only once the threads have ended.
    failing->join();
    EXPECT_TRUE(logged("a",
                       "Search indexing failed for Virtual Machine a. "
                       "No space left on device"));
    EXPECT_TRUE(logged("a",
                       "Search index deletion failed for Virtual Machine a. "
                       "No space left on device"));
    // Notifications are switched on in this test, so an empty list after two seconds means that
    // the failures raised none.
    mainQueue.advance(2s);
    EXPECT_TRUE(notifications.notifications().empty());
    EXPECT_TRUE(alertMessages().empty());
}

TEST_F(SearchTest, AsynchronousFormsCompleteOnTheMainQueue) {
    ubuntu("a", false);
    makeIndexedLibrary(true);

    // Starts an operation and pumps the main queue until its completion has run. This thread plays
    // the main thread, so without the runPending calls in the loop a completion posted to the
    // queue would never run.
    auto awaitMain = [&](auto start) {
        bool done = false;
        bool onMain = false;
        start([&] {
            done = true;
            onMain = mainQueue.isMainThread();
        });
        // Measured in real time, not with the queue's simulated time, because the operation may be
        // working on another thread. The 30 seconds are an upper bound; the loop ends as soon as
        // the completion has run.
        const auto deadline = steady_clock::now() + 30s;
        while (!done && steady_clock::now() < deadline) {
            mainQueue.runPending();
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(done);
        EXPECT_TRUE(onMain);
    };

    awaitMain([&](auto completion) { lib().reindexSpotlightAsync(completion); });
    EXPECT_EQ(entryFiles(), std::set<std::string>{entryFile("a")});

    // Depends on the rebuild above, which leaves the entry of a in the index for this call to
    // remove.
    awaitMain([&](auto completion) { lib().clearSpotlightIndexAsync(completion); });
    EXPECT_TRUE(entryFiles().empty());
}

}  // namespace
}  // namespace brennix::test
