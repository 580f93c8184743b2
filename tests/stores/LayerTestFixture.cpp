/*
 * Gives store tests a machine library in a temporary folder, with machines whose state the test
 * sets by hand. SetUp points the settings at that folder and then builds the library; writeMachine
 * or createDefaultMachine adds bundles, and setState drives them through handles that the
 * library's machine builder leaves in a shared map. Other helpers damage files, take snapshots of
 * folder trees for comparison and run disk tools. Whatever waits on the main queue runs when a
 * helper or TearDown drains it.
 */
#include "LayerTestFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/Digest.h"
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "platform/search/FileSearchIndex.h"
#include "support/BoundedWait.h"
#include "support/LibrarySetup.h"

namespace brennix::test {

void LayerTest::SetUp() {
    CoreTestEnvironment::SetUp();
    bundles_ = std::make_unique<TemporaryDirectory>();
    auto& settings = UserDefaultManager::shared();
    settings.set("logs", true);
    settings.set("notifications", true);
    storeBundlesFolder(folder());
    library_ = std::make_unique<BrennixManager>(libraryServices(dataHome()));
    // Keeps each handle under the machine's name so that setState can reach it. Building the same
    // name again replaces the entry, and setState then drives the newer handle only. The lambda
    // holds `this`, so the library must not outlive the fixture.
    library_->setMachineBuilder([this](BrennixManager&, const std::string& name,
                                       const VirtualMachineConfig&, OperationSource) {
        auto handle = std::make_shared<StateHandle>();
        handles_[name] = handle;
        return handle;
    });
}

// The order matters: waiting callbacks run while the library still exists, then the library goes,
// and the second drain takes what its destruction or the log flush may have queued. The base
// environment is torn down last.
void LayerTest::TearDown() {
    mainQueue.runPending();
    library_.reset();
    LogManager::shared().flush();
    mainQueue.runPending();
    CoreTestEnvironment::TearDown();
}

std::filesystem::path LayerTest::bundle(const std::string& name) const {
    return folder() / (name + ".zelk");
}

std::filesystem::path LayerTest::checkpoints(const std::string& name) const {
    return bundle(name) / "checkpoints";
}

// `change` runs after the disk images are made and before the configuration is stored, so it can
// replace the disks or write files into the bundle, whose folder already exists. The folder is
// named after `name`, even if `change` sets another one.
VirtualMachineConfig LayerTest::writeMachine(
    const std::string& name, const std::vector<std::int64_t>& diskBytes,
    const std::function<void(VirtualMachineConfig&)>& change) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = name;
    config.disks.clear();
    std::filesystem::create_directories(bundle(name));
    for (std::size_t i = 0; i < diskBytes.size(); ++i) {
        Disk disk = Disk::initDefault();
        disk.name = "Disk " + std::to_string(i + 1);
        const auto image = diskImagePath(bundle(name), disk.id);
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0);
        // Sets the size without writing data: the image reads as zeros, and large disks cost
        // little where the file system keeps files sparse.
        EXPECT_EQ(::ftruncate(fd, diskBytes[i]), 0);
        ::close(fd);
        config.disks.push_back(disk);
    }
    if (change) change(config);
    writeText(bundle(name) / "config.json", config.toJSONText());
    // The library's cached configuration of an earlier machine of that name goes.
    if (!name.empty()) {
        EXPECT_TRUE(lib().saveConfig(config));
    }
    writeText(bundle(name) / "NVRAM", variableStoreText());
    writeText(bundle(name) / "MachineIdentifier", "0123456789abcdef");
    // Comes after the last file is written, so the library loads a complete bundle.
    lib().loadItems();
    mainQueue.runPending();
    return config;
}

VirtualMachineConfig LayerTest::createDefaultMachine(const std::string& name) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = name;
    bool created = false;
    // The callback writes to a local by reference, so it has to run in the drain below, before
    // this function returns. The returned value tells only that the request was accepted;
    // `created` tells how it ended.
    EXPECT_TRUE(lib().createVirtualMachine(config, [&](bool ok) { created = ok; }).success);
    mainQueue.runPending();
    EXPECT_TRUE(created);
    return config;
}

void LayerTest::saveConfig(const VirtualMachineConfig& config) {
    ASSERT_TRUE(lib().saveConfig(config));
}

void LayerTest::setState(const std::string& name, MachineState state) {
    // A handle exists only once the library has built the machine, so the first call for a name
    // asks for a manager, which runs the builder from SetUp.
    if (!handles_.contains(name)) {
        ASSERT_NE(lib().makeVirtualMachineManager(name, OperationSource::ui), nullptr);
    }
    handles_[name]->setState(state);
}

// Setting the state first makes sure that there is a handle to hang the action on; it also leaves
// the machine stopped.
void LayerTest::whenStateAsked(const std::string& name, std::function<void()> action) {
    setState(name, MachineState::stopped);
    handles_[name]->onStateAsked = std::move(action);
}

std::map<std::string, std::string> LayerTest::treeOf(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).string();
        // is_directory() follows links, so without the second check a link to a folder would be
        // recorded as a folder.
        tree[relative] = entry.is_directory() && !entry.is_symlink()
                             ? "<folder>"
                             : common::sha256Hex(readText(entry.path()));
    }
    return tree;
}

// Uses lstat and opens nothing, so links are described themselves, dangling or not, and pipes and
// huge images can be compared without reading them.
std::map<std::string, std::pair<unsigned, long long>> LayerTest::shapeOf(
    const std::filesystem::path& root) {
    std::map<std::string, std::pair<unsigned, long long>> shape;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        shape[entry.path().lexically_relative(root).string()] = {
            status.st_mode, static_cast<long long>(status.st_size)};
    }
    return shape;
}

void LayerTest::spoilFile(const std::filesystem::path& path, const std::filesystem::path& original,
                          Spoil spoil) {
    namespace fs = std::filesystem;
    fs::rename(path, original);
    switch (spoil) {
        case Spoil::removed:
            break;
        // Keeps half the file, up to kMiB: 600 bytes become 300, while an image of many gigabytes
        // keeps just kMiB.
        case Spoil::cutShort: {
            // Only the bytes kept are read: a raw image may be a sparse file of many gigabytes.
            std::string kept(std::min<std::uintmax_t>(fs::file_size(original) / 2, kMiB), '\0');
            std::ifstream in(original, std::ios::binary);
            in.read(kept.data(), static_cast<std::streamsize>(kept.size()));
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(kept.data(), in.gcount());
            ASSERT_TRUE(out.good()) << path;
            break;
        }
        case Spoil::headerGarbage: {
            // A qcow2 image: small, as its clusters are allocated.
            fs::copy_file(original, path);
            // Opened for reading and writing without truncation, so only the first 8 bytes change,
            // the qcow2 magic and version, and the size stays the same.
            std::fstream image(path, std::ios::in | std::ios::out | std::ios::binary);
            image.write("garbage!", 8);
            ASSERT_TRUE(image.good()) << path;
            break;
        }
        case Spoil::danglingLink:
            fs::create_symlink(path.parent_path() / ("nowhere-" + path.filename().string()), path);
            break;
        case Spoil::folder:
            fs::create_directory(path);
            break;
        case Spoil::namedPipe:
            // Opening a pipe for reading normally waits for a writer, so code that opens this path
            // unchecked hangs instead of failing.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            break;
    }
}

ProgramRun LayerTest::run(const std::string& program, const std::vector<std::string>& arguments) {
    return runProgram(program, arguments);
}

void LayerTest::writePattern(const std::filesystem::path& image, const std::string& format,
                             std::int64_t offset, std::int64_t length, int byte) {
    writeDiskPattern(image, format, offset, length, byte);
}

bool LayerTest::readsPattern(const std::filesystem::path& image, const std::string& format,
                             std::int64_t offset, std::int64_t length, int byte) {
    return readsDiskPattern(image, format, offset, length, byte);
}

nlohmann::json LayerTest::backingChain(const std::filesystem::path& image) {
    // -U lets qemu-img read an image that another process holds locked.
    const auto result = run("qemu-img", {"info", "--backing-chain", "--output=json", "-f", "qcow2",
                                         "-U", image.string()});
    EXPECT_EQ(result.exitCode, 0) << result.errorOutput;
    // With exceptions turned off, output that is not JSON gives a discarded value instead of a
    // throw.
    return nlohmann::json::parse(result.output, nullptr, false);
}

}  // namespace brennix::test
