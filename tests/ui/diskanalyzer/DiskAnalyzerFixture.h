/*
 * Sets up a real library in a temporary folder for disk analyzer tests, with helpers that fill it
 * and measure files. A test first writes machines with addMachine, then calls openLibrary, which
 * builds the library, the UI context, the template store and the model in that order. Snapshots,
 * templates and machine states can be added only after that, since they use the opened library.
 * TearDown releases the objects before the base environment goes.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "model/Checkpoint.h"
#include "model/VirtualMachineConfig.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/MachineStateSetup.h"
#include "support/OffMainThread.h"
#include "support/TemporaryDirectory.h"
#include "support/TestFiles.h"
#include "support/ui/ServeEvents.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"

namespace brennix::test {

// Typed as 64-bit so that products such as 4 * kGiB do not overflow an int.
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kGiB = 1024 * kMiB;

// Writes `length` bytes of 0x5A at each offset of an image of `size` bytes (sparse elsewhere).
inline void writeImage(const std::filesystem::path& file, std::int64_t size,
                       const std::vector<std::pair<std::int64_t, std::int64_t>>& pieces) {
    const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // A fatal assertion needs a function returning void and leaves only this helper; the calling
    // test carries on.
    ASSERT_GE(fd, 0);
    // Extends the file to its full length without writing data, so the gaps between pieces stay
    // holes where the file system supports them.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    const std::string block(kMiB, '\x5A');
    // Pieces are written in blocks of at most 1 MiB: a length of 2.5 MiB takes two full blocks and
    // one of 512 KiB. Keep each piece within `size`, or the write makes the file longer. The fsync
    // afterwards forces delayed allocation, so later block counts include the data.
    for (const auto& [offset, length] : pieces) {
        for (std::int64_t done = 0; done < length; done += kMiB) {
            const auto count = std::min<std::int64_t>(kMiB, length - done);
            ASSERT_EQ(::pwrite(fd, block.data(), count, offset + done), count);
        }
    }
    ::fsync(fd);
    ::close(fd);
}

// What `du --block-size=1 <file>` prints for the file, run as a child process.
inline double duBytes(const std::filesystem::path& file) {
    // Counts allocated space and not the apparent length, so holes are left out. The figure is the
    // text before the first tab; a failed start, a timeout of 10 seconds or a nonzero exit gives
    // -1.
    QProcess du;
    du.start("du", {"--block-size=1", QString::fromStdString(file.string())});
    if (!du.waitForFinished(10000) || du.exitCode() != 0) return -1;
    return QString::fromUtf8(du.readAllStandardOutput()).split('\t').front().toDouble();
}

// A disk of `sizeGB` inside the bundle (no image written).
inline Disk bundleDisk(const std::string& name, std::int64_t sizeGB,
                       DiskType type = DiskType::dynamic) {
    Disk disk;
    disk.id = common::UUID::random();
    disk.name = name;
    disk.size = sizeGB;
    disk.type = type;
    return disk;
}

// A library over an empty bundles folder the test fills, with recording services and one
// analyzer model. Call openLibrary() after writing the machines.
class DiskAnalyzerTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void SetUp() override {
        CoreTestEnvironment::SetUp();
        // Stored before openLibrary constructs the manager, so the library is built with the
        // temporary folder already set.
        storeBundlesFolder(bundles.path());
    }
    void TearDown() override {
        // Users go before what they were built on: the model before the UI context, and everything
        // before the library. Left to the destructor, they would outlive the base class's
        // TearDown.
        model.reset();
        handles.clear();
        templates.reset();
        ui.reset();
        library.reset();
        CoreTestEnvironment::TearDown();
    }

    std::filesystem::path bundle(const std::string& name) const {
        return bundlePath(bundles.path(), name);
    }
    VirtualMachineConfig addMachine(const std::string& name, std::vector<Disk> disks = {},
                                    const std::function<void(VirtualMachineConfig&)>& change = {}) {
        // `change` runs after the disks are set, so it can alter or replace them. An empty
        // function is skipped, as calling it would throw.
        return writeMachineConfig(bundle(name), name, [&](VirtualMachineConfig& config) {
            config.disks = disks;
            if (change) change(config);
        });
    }
    // Call it once per test: a second call would replace the library while the context and
    // template store built on the old one still exist.
    void openLibrary() {
        library = std::make_unique<BrennixManager>();
        ui = std::make_unique<TestUiContext>(*library, router);
        templates = std::make_shared<TemplateManager>(*library);
        model = std::make_unique<DiskAnalyzerViewModel>(ui->context);
    }
    // Takes a snapshot of the stopped machine through the snapshot store.
    Snapshot takeSnapshot(const std::string& machine, const std::string& name) {
        // Creating runs off the main thread, and the record is added on the calling thread only
        // afterwards. Failures are reported with EXPECT because a function that returns a value
        // cannot use ASSERT.
        SnapshotManager store(library->openedTarget(machine), *library);
        Snapshot record;
        record.id = common::UUID::random();
        record.name = name;
        record.date = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20300));
        EXPECT_TRUE(offMainThread([&] { return store.createSnapshot(record); }).success);
        EXPECT_TRUE(store.addSnapshot(record).success);
        return record;
    }
    // Makes a template of the machine through the template store.
    Template makeTemplate(const std::string& machine, const std::string& name) {
        Template record;
        record.id = common::UUID::random();
        record.source = machine;
        record.name = name;
        // Resolved before the work moves to the other thread, which then uses the finished target.
        const auto target = MachineTarget::resolvedNow(record.source);
        EXPECT_TRUE(
            offMainThread([&] { return templates->createTemplateFromVM(target, record); }).success);
        EXPECT_TRUE(templates->addTemplate(record).success);
        return record;
    }
    // Takes the bundle's path, not the machine's name; the parameter hides the bundle() method
    // here. Only the list is written, so overlay images are up to the test.
    void writeCheckpoints(const std::filesystem::path& bundle,
                          const std::vector<Checkpoint>& checkpoints) {
        std::filesystem::create_directories(checkpointsFolder(bundle));
        writeText(checkpointListPath(bundle), checkpointsToJSONText(checkpoints));
    }
    // Gives the machine a run-time manager in `state`.
    void setState(const std::string& machine, MachineState state) {
        auto handle = installStateHandle(*library, machine, state);
        ASSERT_NE(handle, nullptr);
        // Pending main-queue work runs here, so the test continues with it done.
        mainQueue.runPending();
        // Held until TearDown so that the handle does not end with this call.
        handles.push_back(handle);
    }
    [[nodiscard]] bool serveUntil(const std::function<bool()>& done) {
        return serveMainQueueUntil(mainQueue, done);
    }
    // Gives the first match, or nullptr if there is none. Look the item up again after the model
    // has refreshed instead of keeping the pointer.
    const DiskAnalyzerItem* vmItem(const std::string& name) const {
        for (const auto& item : model->vmItems()) {
            if (item.name == name) return &item;
        }
        return nullptr;
    }

    // Declared first and so destroyed last among these members: the folder outlasts the objects
    // that work in it.
    TemporaryDirectory bundles;
    WindowRouter router;
    std::unique_ptr<BrennixManager> library;
    std::unique_ptr<TestUiContext> ui;
    std::shared_ptr<TemplateManager> templates;
    std::unique_ptr<DiskAnalyzerViewModel> model;
    std::vector<std::shared_ptr<StateHandle>> handles;
};

}  // namespace brennix::test
