/*
 * Builds the on-disk machine and the UI context that the checkpoint window tests run against.
 * SetUp writes the machine, loads it into the library and makes the checkpoints, and then creates
 * the UI context over that library and starts recording event kinds. TearDown removes the windows,
 * then the context, then the library. The helpers that read or change checkpoints build a
 * short-lived manager on the same library, so they work on the store and not on a window's model.
 */
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/AppEvent.h"
#include "core/EventBus.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "model/Disk.h"
#include "stores/CheckpointManager.h"
#include "stores/LinkedCloneManager.h"
#include "support/LibrarySetup.h"
#include "support/MachineStateSetup.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/EventBridge.h"

namespace brennix::test {

// The fixture's library with "base": a stopped machine whose one 1 MiB sparse disk lies in its
// bundle, with the checkpoints "A", "B" and "C" made through the real store.
class CheckpointsTest : public UiLibraryTest {
protected:
    static constexpr const char* kBase = "base";

    void SetUp() override {
        UiLibraryTest::SetUp();
        // The disk tools run under the host's locale; "en_US.UTF-8" may not be installed.
        ::setenv("LANG", "C.UTF-8", 1);
        writeMachineConfig(bundle(kBase), kBase, [this](VirtualMachineConfig& config) {
            Disk disk = Disk::initDefault();
            disk.name = "Disk 1";
            const auto image = diskImagePath(bundle(kBase), disk.id);
            std::filesystem::create_directories(image.parent_path());
            // O_EXCL makes the open fail if the image already exists, so the test always starts
            // from a new file.
            const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            // Sets the length to 1 << 20 = 1048576 bytes without writing data, which is what
            // leaves the image sparse.
            ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
            ::close(fd);
            config.disks.push_back(disk);
        });
        // Has to follow the writing of the configuration, since the store below is opened on the
        // loaded library's target for this machine.
        library->loadItems();
        CheckpointManager maker(library->openedTarget(kBase), *library);
        for (const char* name : {"A", "B", "C"}) {
            const auto result = maker.createCheckpoint(name, std::string("notes of ") + name);
            ASSERT_TRUE(result.success) << result.message;
        }
        // Work queued by the steps above runs before the subscription below exists, so it cannot
        // add to `events`.
        mainQueue.runPending();
        ui = std::make_unique<TestUiContext>(*library, router);
        ui->events.subscribe(&eventOwner,
                             [this](const AppEvent& event) { events.push_back(event.kind); });
    }

    void TearDown() override {
        // The windows go first because they are built on the context that `ui` owns.
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Gives `machine` a run-time manager in `state`.
    void setState(const std::string& machine, MachineState state) {
        auto handle = installStateHandle(*library, machine, state);
        ASSERT_NE(handle, nullptr);
        mainQueue.runPending();
        // The shared pointer keeps the handle alive for the rest of the test, whatever the library
        // does with its own reference.
        handles.push_back(handle);
    }

    // Makes `clone` a linked clone of `parent` forked at its checkpoint `fork` (empty: at a new
    // fork-point checkpoint).
    void makeLinkedClone(const std::string& parent, const std::string& clone,
                         const std::string& fork) {
        std::optional<common::UUID> id;
        for (const auto& checkpoint :
             CheckpointManager(library->openedTarget(parent), *library).checkpoints().value()) {
            if (checkpoint.name == fork) id = checkpoint.id;
        }
        // A named fork that is not found fails here; otherwise the unset id would ask for a new
        // fork-point checkpoint instead.
        ASSERT_TRUE(fork.empty() || id.has_value());
        const auto result = LinkedCloneManager(library->openedTarget(parent), *library)
                                .createLinkedClone(clone, false, id);
        ASSERT_TRUE(result.success) << result.message;
        mainQueue.runPending();
        // Reloads so that the clone's new bundle is listed by the library.
        library->loadItems();
    }

    std::vector<std::string> storedNames() const {
        std::vector<std::string> names;
        for (const auto& checkpoint :
             CheckpointManager(library->openedTarget(kBase), *library).checkpoints().value()) {
            names.push_back(checkpoint.name);
        }
        return names;
    }

    std::vector<std::string> reports() const { return ui->services.reports(); }

    // Serves the main queue and Qt's events until `done` or 30 s.
    template <typename Done>
    [[nodiscard]] bool serveUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            QCoreApplication::processEvents();
            std::this_thread::yield();
        }
        // One last pass, after which the condition is asked again: a result that arrives right at
        // the deadline still counts, and a real timeout answers false.
        mainQueue.runPending();
        return done();
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    std::vector<std::shared_ptr<StateHandle>> handles;
    std::vector<AppEventKind> events;
    QObject eventOwner;
};

}  // namespace brennix::test
