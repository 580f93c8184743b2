/*
 * Builds the surroundings the library tests run in: temporary folders, stored settings, a
 * variable-store template and the services handed to BrennixManager. SetUp prepares these but
 * makes no library, so a test can first write bundles or arrange failures in fileOperations and
 * then call makeLibrary(). The services point at the fixture's own fileOperations, which is why
 * TearDown destroys the library while the fixture is still whole.
 */
#include "library/LibraryTestFixture.h"

#include <fstream>
#include <sstream>

#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "platform/fs/FileSystemError.h"
#include "platform/search/FileSearchIndex.h"
#include "support/LibrarySetup.h"

namespace brennix::test {

// Raw and dynamic images share one counter. With failingDiskCall at 2, the first creation works,
// the second fails and the third works again. A failing call returns before the "config.json"
// folder is made.
bool TestFileOperations::beforeDisk(const std::filesystem::path& url) {
    ++diskCalls;
    if (failingDiskCall && *failingDiskCall == diskCalls) return false;
    if (blockConfigFile) {
        // A folder at this path makes a later attempt to write the configuration file there fail.
        std::filesystem::create_directory(url.parent_path() / "config.json");
    }
    return true;
}

Outcome TestFileOperations::createRawDiskImage(const std::filesystem::path& url,
                                               std::int64_t sizeGB, const std::string& vmName) {
    if (!beforeDisk(url)) return injectedDiskFailure(url);
    return FileOperations::createRawDiskImage(url, sizeGB, vmName);
}

Outcome TestFileOperations::createDynamicDiskImage(const std::filesystem::path& url,
                                                   std::int64_t sizeGB, const std::string& vmName) {
    if (!beforeDisk(url)) return injectedDiskFailure(url);
    return FileOperations::createDynamicDiskImage(url, sizeGB, vmName);
}

Outcome TestFileOperations::injectedDiskFailure(const std::filesystem::path& url) {
    return Outcome::failure("Failed to create disk image " + url.string() + ": " +
                            kInjectedDiskFailure);
}

bool TestFileOperations::removeTree(const std::filesystem::path& path) {
    // Paths are matched as spelled, so a test must enter the same form that the caller passes.
    if (failingRemovals.contains(path)) {
        throw FileSystemError("Cannot remove \"" + path.string() + "\": Device or resource busy");
    }
    return FileOperations::removeTree(path);
}

TestHandle::TestHandle(MachineState initial)
    : state_(initial), dismissals_(std::make_shared<std::atomic<int>>(0)) {
    // The callback holds the shared counter and not the handle, so it stays valid even if it
    // outlives the handle.
    setDismiss([counter = dismissals_] { ++*counter; });
}

void LibraryTest::SetUp() {
    CoreTestEnvironment::SetUp();
    bundles_ = std::make_unique<TemporaryDirectory>();
    outside_ = std::make_unique<TemporaryDirectory>();
    UserDefaultManager::shared().set("logs", true);
    storeBundlesFolder(folder());
    // The pattern repeats every 251 bytes, which does not line up with power-of-two blocks, so a
    // shifted or shortened copy of the template differs from it.
    std::string variables(64 * 1024, '\0');
    for (std::size_t i = 0; i < variables.size(); ++i) {
        variables[i] = static_cast<char>(i * 7 % 251);
    }
    writeText(templatePath(), variables);

    services.files = &fileOperations;
    services.variableStoreTemplate = templatePath();
    services.searchIndex = std::make_shared<FileSearchIndex>(dataHome() / "Brennix" / "search");
    services.hostNetworks = networks;
}

void LibraryTest::TearDown() {
    // Queued work runs while the library still exists. The second run, after the library is gone
    // and the log is flushed, takes whatever those steps queued.
    mainQueue.runPending();
    library_.reset();
    LogManager::shared().flush();
    mainQueue.runPending();
    CoreTestEnvironment::TearDown();
}

BrennixManager& LibraryTest::makeLibrary() {
    // The old library goes first, so two never work on the same folder at once; a second call acts
    // like a restart on the files left on disk.
    library_.reset();
    library_ = std::make_unique<BrennixManager>(services);
    return *library_;
}

std::filesystem::path LibraryTest::bundle(const std::string& name) const {
    return folder() / (name + ".zelk");
}

VirtualMachineConfig LibraryTest::writeMachine(
    const std::string& name, const std::function<void(VirtualMachineConfig&)>& change) {
    return writeMachineConfig(bundle(name), name, change);
}

void LibraryTest::writeConfigFile(const std::string& name, const VirtualMachineConfig& config) {
    writeText(bundle(name) / "config.json", config.toJSONText());
}

VirtualMachineConfig LibraryTest::readConfigFile(const std::string& name) const {
    return VirtualMachineConfig::fromJSONText(readText(bundle(name) / "config.json"));
}

}  // namespace brennix::test
