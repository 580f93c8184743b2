/*
 * Tests the manager's permission checks, the token that belongs to each run and the JSON form of a
 * web client session. One table of checks is run against one table of modes: the fake machine is
 * put in a state, its permissions may be withdrawn, the manager is asked, and both the answer and
 * the place where a refusal was told are compared. The token tests drain the queues after each
 * start, pause or stop before they read the token. The session tests go through the JSON
 * conversion both ways and look at the key path carried by a decoding error.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ManagerTestFixture.h"
#include "common/UUID.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"
#include "model/DecodingError.h"
#include "runtime/WebToken.h"

namespace brennix::test {
namespace {

using Alert = RecordingAlertPresenter::Alert;

// One check with all it needs: `allowingState` alone must make the check pass, and `refuse`
// applied on top of it must make it fail. `message` is the exact text expected in the alert and in
// the log line alike, so both roads are held to one wording.
struct CheckCase {
    const char* name;
    // A state in which the machine allows the operation.
    MachineState allowingState;
    // Refuses the permissions the check asks.
    std::function<void(FakeMachine&)> refuse;
    std::function<bool(VirtualMachineManager&, bool quiet)> check;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup when it reports a parameter. A struct with
// function members would otherwise be printed as raw bytes.
void PrintTo(const CheckCase& check, std::ostream* out) { *out << check.name; }

class ManagerCheckTest : public ManagerTest, public ::testing::WithParamInterface<CheckCase> {};

// How a refusal is told: as an "Error" alert, as an error line under "Server", or not.
enum class Telling { nothing, alert, serverLine };

// Runs each check through all five modes. For "stop" the machine is running: allowed gives true
// and silence, while the four refusals give false and differ only in the telling, which is none
// when quiet, an alert for the user interface, and a "Server" line for a remote request or server
// mode.
TEST_P(ManagerCheckTest, AnswersAndTellsRefusalsByTheNoticeRule) {
    const CheckCase& check = GetParam();
    struct Mode {
        const char* name;
        bool refused;
        bool quiet;
        bool remoteRequest;
        bool serverMode;
        Telling telling;
    };
    const Mode modes[] = {
        {"allowed", false, false, false, false, Telling::nothing},
        {"refused quiet", true, true, false, false, Telling::nothing},
        {"refused for the user interface", true, false, false, false, Telling::alert},
        {"refused during a remote request", true, false, true, false, Telling::serverLine},
        {"refused in server mode", true, false, false, true, Telling::serverLine},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        // Set on every pass, also to false, because the setting is shared and would otherwise
        // carry over from one mode to the next.
        UserDefaultManager::shared().setServerMode(mode.serverMode);
        auto manager = makeManager();
        machine->forceState(check.allowingState);
        if (mode.refused) check.refuse(*machine);
        // The alerts and log records are compared from these counts on, so whatever was recorded
        // before the check does not matter.
        const auto alertsBefore = alerts.alerts().size();
        const auto logBefore = logRecords().size();

        bool answer = false;
        {
            // The scope is opened only for the remote mode and ends with this block, before the
            // main queue runs. A refusal must therefore choose between alert and log line while
            // the check itself runs, not later when the queued work is done.
            std::optional<RemoteRequestScope> scope;
            if (mode.remoteRequest) scope.emplace();
            answer = check.check(*manager, mode.quiet);
        }
        mainQueue.runPending();

        EXPECT_EQ(answer, !mode.refused);
        std::vector<Alert> expectedAlerts;
        std::vector<LogRecord> expectedLines;
        // With `Telling::nothing` both lists stay empty, so a stray alert or log line fails the
        // test just as a missing one does.
        if (mode.telling == Telling::alert) {
            expectedAlerts.push_back({"Error", check.message, true});
        } else if (mode.telling == Telling::serverLine) {
            expectedLines.push_back({"Server", LogType::error, check.message});
        }
        EXPECT_EQ(alerts.alertsSince(alertsBefore), expectedAlerts);
        EXPECT_EQ(logRecordsAfter(logBefore), expectedLines);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Checks, ManagerCheckTest,
    ::testing::Values(CheckCase{"start", MachineState::stopped,
                                [](FakeMachine& machine) {
                                    // Both permissions have to go: a start is also allowed when
                                    // the machine can merely resume, so refusing `canStart` alone
                                    // would not force a refusal.
                                    machine.overrideCanStart(false);
                                    machine.overrideCanResume(false);
                                },
                                [](VirtualMachineManager& manager, bool quiet) {
                                    return manager.checkCanStart(quiet);
                                },
                                "The virtual machine is not ready to start."},
                      CheckCase{"stop", MachineState::running,
                                [](FakeMachine& machine) { machine.overrideCanStop(false); },
                                [](VirtualMachineManager& manager, bool quiet) {
                                    return manager.checkCanStop(quiet);
                                },
                                "The virtual machine is not allowed to be stopped."},
                      CheckCase{"pause", MachineState::running,
                                [](FakeMachine& machine) { machine.overrideCanPause(false); },
                                [](VirtualMachineManager& manager, bool quiet) {
                                    return manager.checkCanPause(quiet);
                                },
                                "The virtual machine is not allowed to be paused."},
                      CheckCase{"suspend", MachineState::running,
                                [](FakeMachine& machine) { machine.overrideCanPause(false); },
                                [](VirtualMachineManager& manager, bool quiet) {
                                    // Suspending hangs on the same `canPause` permission as
                                    // pausing. The two cases differ only in the method asked and
                                    // in the message.
                                    return manager.checkCanSuspend(quiet);
                                },
                                "The virtual machine is not allowed to be suspended."},
                      CheckCase{"request stop", MachineState::running,
                                [](FakeMachine& machine) { machine.overrideCanRequestStop(false); },
                                [](VirtualMachineManager& manager, bool quiet) {
                                    return manager.checkCanRequestStop(quiet);
                                },
                                "The virtual machine is not allowed to shutdown."}),
    [](const ::testing::TestParamInfo<CheckCase>& info) {
        // GoogleTest does not accept spaces in parameterised test names, so "request stop" becomes
        // "requeststop". Names must stay distinct after this step.
        std::string name = info.param.name;
        std::erase(name, ' ');
        return name;
    });

// A paused machine answers false to `canStart`, yet the start check passes because starting it
// means resuming it. It cannot be paused again, so `queryCanPause` is false.
TEST_F(ManagerTest, StartCheckAllowsAPausedMachineThatCanResume) {
    auto manager = makeManager();
    machine->forceState(MachineState::paused);
    EXPECT_FALSE(machine->canStart());
    EXPECT_TRUE(manager->checkCanStart(false));
    EXPECT_FALSE(manager->queryCanPause());
}

// The checks must be called from outside the machine's queue; a call from a job on that queue
// throws `std::logic_error`. The exception is caught inside the job, so it does not travel through
// the queue, and only the flag is looked at afterwards.
TEST_F(ManagerTest, ACheckOnTheMachinesOwnQueueIsAProgrammingError) {
    auto manager = makeManager();
    bool threw = false;
    machineQueue->async([&] {
        try {
            manager->checkCanStop(true);
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    machineQueue->runPending();
    EXPECT_TRUE(threw);
}

// --- Web token.

TEST(WebTokenTest, IsTheHMACOfTheUUIDTextUnderTheMasterToken) {
    // Pins the token for one fixed pair of inputs. A change in the order of the arguments, the
    // letter case or the way the UUID is written out would show here.
    EXPECT_EQ(makeWebSessionToken("5D41402A-BC4B-4A76-B971-9D911017C592",
                                  "8F14E45F-CEEA-467F-A0E6-F1B2B9F0C3D1"),
              "648cb89895f263a7074c234814000a9662473ca9a2b92586dab91fd2e16b41f6");
}

// Both managers are started and neither is stopped, so two live runs are compared. A token is 64
// lowercase hexadecimal digits.
TEST_F(ManagerTest, EveryManagerHasItsOwnWebToken) {
    const auto first = makeManager();
    first->start({}, OperationSource::ui);
    drain();
    const auto second = makeManager();
    second->start({}, OperationSource::ui);
    drain();
    for (const auto& token : {first->runToken(), second->runToken()}) {
        EXPECT_EQ(token.size(), 64u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
    EXPECT_NE(first->runToken(), second->runToken());
}

// A run's token stands from its start to its end: a paused machine that resumes keeps its run,
// a stopped one has none, and the next start is a run with a token of its own.
TEST_F(ManagerTest, EveryRunHasItsOwnWebTokenAndNoneOnceItEnded) {
    auto manager = makeManager();
    EXPECT_EQ(manager->runToken(), "") << "before the first start";
    manager->start({}, OperationSource::ui);
    drain();
    // A copy, so the later comparisons hold the first run's token even after the manager has
    // dropped or replaced its own.
    const std::string first = manager->runToken();
    ASSERT_EQ(first.size(), 64u);
    manager->pause({}, true);
    drain();
    EXPECT_EQ(manager->runToken(), first) << "while paused";
    // The same call serves two purposes in this test: after a pause it resumes and keeps the
    // token, after the stop below it begins a new run with a new one.
    manager->start({}, OperationSource::ui);
    drain();
    EXPECT_EQ(manager->runToken(), first) << "resumed";
    manager->stop({}, true);
    drain();
    EXPECT_EQ(manager->runToken(), "") << "stopped";
    manager->start({}, OperationSource::ui);
    drain();
    const std::string second = manager->runToken();
    EXPECT_EQ(second.size(), 64u);
    EXPECT_NE(second, first) << "the next run";
}

// --- Web client record.

TEST(WebClientSessionTest, ReadsBackWhatItWrites) {
    WebClientSession session;
    session.id = *common::UUID::parse("8F14E45F-CEEA-467F-A0E6-F1B2B9F0C3D1");
    session.vmName = "alpha";
    session.clientIP = "192.168.1.20";
    session.connectedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1714557600));
    const nlohmann::json json = session;
    // Parsed values are compared, not text, so spacing and key order are free. The 1714557600
    // seconds since the epoch must come out as 2024-05-01T10:00:00Z, in UTC and without a
    // fraction.
    EXPECT_EQ(json, nlohmann::json::parse(R"({"id":"8F14E45F-CEEA-467F-A0E6-F1B2B9F0C3D1",
        "vmName":"alpha","clientIP":"192.168.1.20","connectedAt":"2024-05-01T10:00:00Z"})"));
    EXPECT_EQ(json.get<WebClientSession>(), session);
}

// The two failures build on each other: the date stays bad when `clientIP` is erased, and the
// error then names `clientIP`. A missing client address is thus reported ahead of an unreadable
// date.
TEST(WebClientSessionTest, RefusesAMissingKeyOrABadDateByName) {
    auto json = nlohmann::json::parse(R"({"id":"8F14E45F-CEEA-467F-A0E6-F1B2B9F0C3D1",
        "vmName":"alpha","clientIP":"::1","connectedAt":"yesterday"})");
    try {
        (void)json.get<WebClientSession>();
        // Reached only if nothing was thrown. The try block is written out because the error's key
        // path has to be inspected as well as its type.
        ADD_FAILURE() << "a bad date was read";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.keyPath(), "connectedAt");
    }
    json.erase("clientIP");
    try {
        (void)json.get<WebClientSession>();
        ADD_FAILURE() << "a missing key was read";
    } catch (const DecodingError& error) {
        EXPECT_EQ(error.keyPath(), "clientIP");
    }
}

}  // namespace
}  // namespace brennix::test
