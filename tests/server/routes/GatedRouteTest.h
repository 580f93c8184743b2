#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "MachineRouteTestSupport.h"
#include "library/DockMenu.h"
#include "platform/fs/FileOperations.h"
#include "support/LibrarySetup.h"

namespace brennix::test {

// Real bundle copies that wait at a closed gate: the background part of a take, a restore, a
// clone or a machine made of a template stays under way until the test opens it.
class GatedCopies : public FileOperations {
public:
    void copyTree(const std::filesystem::path& from, const std::filesystem::path& to) override {
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
            --waiting_;
        }
        FileOperations::copyTree(from, to);
    }

    void close() {
        const std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool copyWaiting() {
        const std::lock_guard lock(mutex_);
        return waiting_ > 0;
    }
    // Whether a copy reached the gate within a minute (a bound for a hang only).
    [[nodiscard]] bool waitForCopy() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return waiting_ > 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

// The machine routes over a library whose bundle copies pass the gate, with a machine "vm".
class GatedRouteTest : public MachineRouteTest {
protected:
    void SetUp() override {
        MachineRouteTest::SetUp();
        // The fixture's library again, with its bundle copies behind the gate.
        unregisterMainView();
        BrennixManager::Services services = libraryServices(dataHome());
        services.files = &copies;
        library = std::make_unique<BrennixManager>(services);
        view = std::make_unique<FakeMainView>(*library);
        DockMenu::shared().setMainView(view.get());
        writeMachine("vm");
        writeText(bundle("vm") / "marker.txt", "taken");
    }

    void TearDown() override {
        copies.open();
        MachineRouteTest::TearDown();
    }

    // Sends a request whose work stops at the closed gate, serving the main queue until the
    // work waits there (or the request is answered): its answer waits for that work.
    std::shared_ptr<FakeConnection> beginHeld(const std::string& uri) {
        auto wire = sendKeepingOpen(uri);
        serveUntil([&] { return copies.copyWaiting() || !wire->responses().empty(); });
        return wire;
    }
    // The answer of a request begun with beginHeld, once its work has ended.
    nlohmann::json answerOf(const std::shared_ptr<FakeConnection>& wire) {
        serveUntil([&] { return !wire->responses().empty(); });
        if (wire->responses().size() != 1) return nullptr;
        return nlohmann::json::parse(wire->responses()[0].body, nullptr, false);
    }

    GatedCopies copies;
};

}  // namespace brennix::test
