/*
 * Builds and takes down the library the store tests run on, and gives them helpers to write
 * machines, serve the main queue and read folders back. SetUp fixes the locale and time zone,
 * stores the settings for a new temporary folder and makes the library last; TearDown lets the
 * library go first and then restores the ICU defaults. Handles the library asks for are remembered
 * by name, which is how setState reaches them. treeOf turns a folder into a map, so whole trees
 * can be compared at once.
 */
#include "StoreTestFixture.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/Digest.h"
#include "common/ISODate.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "platform/search/FileSearchIndex.h"
#include "support/LibrarySetup.h"

namespace brennix::test {

void StoreTest::SetUp() {
    CoreTestEnvironment::SetUp();
    // ICU's defaults hold for the whole process, so they are saved before they are changed, or the
    // tests that follow would inherit them.
    savedLocale_ = icu::Locale::getDefault();
    savedZone_.reset(icu::TimeZone::createDefault());
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));

    now = date("2026-03-10T10:00:00Z");
    bundles_ = std::make_unique<TemporaryDirectory>();
    auto& settings = UserDefaultManager::shared();
    settings.set("logs", true);
    settings.set("notifications", true);
    storeBundlesFolder(folder());
    // Comes after the settings, so the library is made with the bundles folder already stored.
    remakeLibrary();
}

void StoreTest::TearDown() {
    // Tasks still waiting are served while the library exists. The queue is served once more after
    // the log is flushed, for what was posted in between.
    mainQueue.runPending();
    library_.reset();
    LogManager::shared().flush();
    mainQueue.runPending();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(savedLocale_, status);
    // adoptDefault takes ownership, so the pointer is released; otherwise the zone would be
    // deleted twice.
    icu::TimeZone::adoptDefault(savedZone_.release());
    CoreTestEnvironment::TearDown();
}

void StoreTest::remakeLibrary() {
    // The old library is gone before the new one is made, and its handles with it, so setState
    // cannot change a handle that the new library does not know.
    library_.reset();
    handles_.clear();
    library_ = std::make_unique<BrennixManager>(libraryServices(dataHome()));
    library_->setMachineBuilder([this](BrennixManager&, const std::string& name,
                                       const VirtualMachineConfig&, OperationSource) {
        auto handle = std::make_shared<StateHandle>();
        handles_[name] = handle;
        return handle;
    });
}

std::filesystem::path StoreTest::bundle(const std::string& name) const {
    return folder() / (name + ".zelk");
}

std::filesystem::path StoreTest::snapshotFolder(const std::string& name) const {
    return folder() / "snapshots" / name;
}

std::filesystem::path StoreTest::snapshotBundle(const std::string& name,
                                                const Snapshot& record) const {
    return snapshotFolder(name) / (record.id.toString() + ".zelk");
}

VirtualMachineConfig StoreTest::writeMachine(
    const std::string& name, const std::function<void(VirtualMachineConfig&)>& change) {
    VirtualMachineConfig config = writeMachineConfig(bundle(name), name, change);
    writeText(bundle(name) / "NVRAM", variableStoreText());
    writeText(bundle(name) / "MachineIdentifier", "0123456789abcdef");
    writeText(bundle(name) / "stats.json", Stats::fresh().toJSONText());
    return config;
}

void StoreTest::setState(const std::string& name, MachineState state) {
    // Asking for the manager runs the builder above, which fills in the handle. If that fails, the
    // assertion returns from here before the missing handle is used.
    if (!handles_.contains(name)) {
        ASSERT_NE(lib().makeVirtualMachineManager(name, OperationSource::ui), nullptr);
    }
    handles_[name]->setState(state);
}

Snapshot StoreTest::makeRecord(const std::string& name, bool automatic) const {
    Snapshot record;
    record.id = common::UUID::random();
    record.name = name;
    record.notes = "notes of " + name;
    record.date = now;
    record.auto_ = automatic;
    return record;
}

void StoreTest::serveUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        // A timeout ends only this function; the test that called it goes on, marked as failed.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out";
        mainQueue.runPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Serves what was queued by the time `done` turned true.
    mainQueue.runPending();
}

std::vector<std::string> StoreTest::notificationBodies() {
    mainQueue.advance(std::chrono::seconds(2));
    std::vector<std::string> bodies;
    for (const auto& notification : notifications.notifications()) {
        bodies.push_back(notification.title + ": " + notification.body);
    }
    return bodies;
}

std::chrono::system_clock::time_point date(const std::string& iso) {
    // The text has to be a valid ISO date, as the result is used without a check.
    return *common::parseISODate(iso);
}

std::map<std::string, std::string> asCopy(std::map<std::string, std::string> tree,
                                          const std::string& recordText) {
    tree[std::string(kCopyRecordFileName)] = recordText;
    tree[std::string(kCopyManifestFileName)] = kListOfFiles;
    return tree;
}

std::map<std::string, std::string> copyTreeOf(const std::filesystem::path& copy) {
    auto tree = treeOf(copy);
    // Replaced only when present, so a copy without its list of files does not match asCopy, which
    // puts the entry in every time.
    if (const auto found = tree.find(std::string(kCopyManifestFileName)); found != tree.end()) {
        found->second = kListOfFiles;
    }
    return tree;
}

std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).string();
        if (entry.is_directory()) {
            tree[relative] = "<folder>";
        } else if (entry.file_size() <= 4096) {
            // Up to 4096 bytes the content itself is kept; a larger file is held as its digest,
            // which keeps the map and the output of a failed comparison short.
            tree[relative] = readText(entry.path());
        } else {
            tree[relative] = "sha256 " + common::sha256Hex(readText(entry.path()));
        }
    }
    return tree;
}

std::int64_t allocatedBytes(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return -1;
    // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
    // 4096 bytes. A sparse file can therefore give less than its length.
    return static_cast<std::int64_t>(status.st_blocks) * 512;
}

}  // namespace brennix::test
