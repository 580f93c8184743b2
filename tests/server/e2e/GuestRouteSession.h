#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "MachineRoutesFixture.h"
#include "support/TestGuest.h"

namespace brennix::test {

// A client of the real brennix of a MachineRoutesFixture that runs the test guest: requests
// with a record of the latest answers (for a failing test's report), waits on run states and on
// the guest's console, and the steps that turn a machine made over the routes into one that
// boots the guest.
class GuestRouteSession {
public:
    using Reply = MachineRoutesFixture::Reply;

    // `program` is the application that createTestGuest starts again.
    GuestRouteSession(MachineRoutesFixture& fixture, std::string program)
        : fixture_(fixture), program_(std::move(program)) {}

    // A text field of an answer; "" when the answer is no JSON object or lacks it.
    static std::string field(const Reply& reply, const char* key);
    static nlohmann::json success(const std::string& message);
    static nlohmann::json error(const std::string& message);

    // One request with the master token, recorded.
    Reply request(const std::string& target);
    // Asks `target` until `done` holds for the answer (recorded once); nothing when it never
    // does within `timeout`.
    std::optional<Reply> waitFor(const std::string& target,
                                 const std::function<bool(const Reply&)>& done,
                                 std::chrono::seconds timeout);
    // Waits until "/vm/status" of `machine` answers `state`.
    [[nodiscard]] bool waitForState(const std::string& machine, const std::string& state,
                                    std::chrono::seconds timeout);

    // How often the guest's ready line stands in the first serial file of `machine` (the file
    // grows over runs).
    int markerCount(const std::string& machine);
    // Waits until the serial file holds the ready line more than `before` times.
    [[nodiscard]] bool waitForMarker(const std::string& machine, int before,
                                     std::chrono::seconds timeout);

    // Starts `machine` over the routes, waits for the guest's ready line of this run, stops it
    // and waits for "stopped".
    void bootAndStop(const std::string& machine);

    // With the application running: quick-creates the headless Linux machine `name` (one CPU,
    // 512 MB, a 1 GB disk, "debian.iso" in its CD drive) and gives it a serial port writing
    // "console.log"; `configure` then adds whatever else the test wants over the routes. The
    // application is stopped, the guest's kernel and RAM disk are put into the bundle as its
    // direct boot, and the application is started again. False (with failures added) when a
    // step did not work.
    bool createTestGuest(const std::string& name, const std::filesystem::path& guest,
                         const std::function<void()>& configure = {});

    // For a failed test: stops the application and gives the recorded answers, what it wrote
    // on its standard error and the end of its log.
    std::string failureReport();

private:
    MachineRoutesFixture& fixture_;
    std::string program_;
    std::string answers_;
};

// A test over a fresh fixture home (no application started yet) with a session on it; on
// hosts the test guest is not built for, `guest_` is empty and the test returns at once. A
// failed test's report holds the session's record.
class GuestRouteProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        guest_ = findTestGuest();
        if (!guest_) return;
        fixture_ = std::make_unique<MachineRoutesFixture>();
        session_ = std::make_unique<GuestRouteSession>(*fixture_, BRENNIX_E2E_APP);
    }

    void TearDown() override {
        if (session_ && HasFailure()) ADD_FAILURE() << session_->failureReport();
    }

    std::optional<std::filesystem::path> guest_;
    std::unique_ptr<MachineRoutesFixture> fixture_;
    std::unique_ptr<GuestRouteSession> session_;
};

}  // namespace brennix::test
