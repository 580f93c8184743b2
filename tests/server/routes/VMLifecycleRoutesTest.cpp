#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MachineRouteTestSupport.h"
#include "common/Base64.h"
#include "common/CredentialCipher.h"
#include "core/BundleLayout.h"
#include "core/UserDefaultManager.h"
#include "library/MachineActions.h"
#include "model/LinkedCloneLedger.h"
#include "model/LinkedCloneOrigin.h"
#include "runtime/RuntimeMachineActions.h"
#include "server/routes/RouteWork.h"
#include "server/routes/UnlockChallenges.h"
#include "server/routes/VMLifecycleRoutes.h"

namespace brennix::test {
namespace {

class VMLifecycleRoutesTest : public MachineRouteTest {
protected:
    // The answer's "message", or its "state" for a status answer.
    std::string outcome(const std::string& uri) {
        const auto answer = call(uri);
        if (answer.contains("state")) return "state " + answer["state"].get<std::string>();
        return answer.value("result", "") + ": " + messageOf(answer);
    }

    // Waits for work of the library's worker pool to reach the main queue; the limit only
    // bounds a hang.
    [[nodiscard]] bool drainUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            mainQueue.runPending();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mainQueue.runPending();
        return done();
    }
};

struct StateCase {
    std::string setup;  // "stopped", "running", "paused", "starting", "suspended", ...
    std::string route;
    std::string outcome;
    std::string action;  // the queued action, empty for none
};

TEST_F(VMLifecycleRoutesTest, EachRouteChecksTheRunStateAndQueuesItsAction) {
    const std::string kSuspendedStart =
        "error: VM is suspended. Please use 'zelk resume a' instead of start.";
    const std::string kNotRunning = "error: VM is not running";
    const std::vector<StateCase> cases{
        {"stopped", "start", "success: Started a", "start a select remote"},
        {"stopped", "stop", kNotRunning, ""},
        {"stopped", "shutdown", kNotRunning, ""},
        {"stopped", "pause", kNotRunning, ""},
        {"stopped", "suspend", kNotRunning, ""},
        {"stopped", "restart", kNotRunning, ""},
        {"stopped", "resume", "error: VM is not paused or suspended", ""},
        {"stopped", "status", "state stopped", ""},
        {"running", "start", "error: VM is already running", ""},
        {"running", "stop", "success: Stopped a", "stop a select remote"},
        {"running", "shutdown", "success: Shutdown a", "shutdown a select remote"},
        {"running", "pause", "success: Paused a", "pause a remote"},
        // A restart is answered by the run-time manager, which a machine without one lacks.
        {"running", "restart", kNotRunning, ""},
        {"running", "resume", "success: Resumed a", "start a select remote"},
        {"running", "status", "state running", ""},
        {"paused", "start", "error: VM is paused. Please use 'zelk resume a' instead of start.",
         ""},
        // A paused machine, or one between states, is stopped; a paused guest cannot answer
        // the power button.
        {"paused", "stop", "success: Stopped a", "stop a select remote"},
        {"paused", "shutdown",
         "error: VM is paused and cannot answer a shutdown request. Use 'zelk resume a' first, "
         "or 'zelk stop a' to stop it at once.",
         ""},
        {"starting", "stop", "success: Stopped a", "stop a select remote"},
        // A suspend is answered by the run-time manager, which a machine without one lacks.
        {"running", "suspend", kNotRunning, ""},
        // The machine's window carries the resume out and answers how it ended.
        {"paused", "resume", "success: Resumed a", "start a select remote"},
        {"paused", "status", "state paused", ""},
        // A machine that is starting passes start's tests; the runtime ignores a second start.
        {"starting", "start", "success: Started a", "start a select remote"},
        {"starting", "status", "state unknown", ""},
        {"suspended", "start", kSuspendedStart, ""},
        {"suspended", "resume", "success: Resumed a", "start a select remote"},
        {"suspended", "status", "state suspended", ""},
        {"paused+suspended", "start", kSuspendedStart, ""},
        {"running+suspended", "start", "error: VM is already running", ""},
        {"locked", "start",
         "error: VM 'a' is password protected. Run 'zelk unlock a' to unlock it first.", ""},
        {"locked+running", "start",
         "error: VM 'a' is password protected. Run 'zelk unlock a' to unlock it first.", ""},
        {"locked+running", "stop", "success: Stopped a", "stop a select remote"},
        {"locked+running", "shutdown", "success: Shutdown a", "shutdown a select remote"},
        {"locked+running", "pause", "success: Paused a", "pause a remote"},
        {"locked+running", "restart", kNotRunning, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setup + " " + c.route);
        std::filesystem::remove_all(bundle("a"));
        writeMachine("a", [&](VirtualMachineConfig& config) {
            if (c.setup.starts_with("locked")) {
                config.security.passwordHashed = passwordDigest("secret");
            }
        });
        library->setLocked("a", c.setup.starts_with("locked"));
        MachineState state = MachineState::stopped;
        if (c.setup.find("running") != std::string::npos) state = MachineState::running;
        if (c.setup.starts_with("paused")) state = MachineState::paused;
        if (c.setup == "starting") state = MachineState::starting;
        setState("a", state);
        if (c.setup.find("suspended") != std::string::npos) writeSuspendState("a");
        view->actions.clear();

        EXPECT_EQ(outcome("/vm/" + c.route + "?name=a"), c.outcome);
        const std::vector<std::string> expected =
            c.action.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.action};
        EXPECT_EQ(view->actions, expected);
    }
}

// The start runs in a work item of its own, and the answer follows it: a start that the
// machine's window carries out is answered by how it ended there (its build failed); a main
// window that went away in between starts nothing, and the answer says so.
TEST_F(VMLifecycleRoutesTest, TheStartRunsInAWorkItemOfItsOwnAndItsAnswerFollows) {
    writeMachine("a");
    view->windowStartFailure = "The image file of the disk \"Disk 1\" is missing.";
    const auto started = sendKeepingOpen("/vm/start?name=a");
    serveUntil([&] { return !started->responses().empty(); });
    EXPECT_EQ(view->actions, std::vector<std::string>{"start a select remote"});
    ASSERT_EQ(started->responses().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(started->responses()[0].body),
              error("The image file of the disk \"Disk 1\" is missing."));
    view->windowStartFailure.reset();

    const auto orphaned = sendKeepingOpen("/vm/start?name=a");
    unregisterMainView();
    serveUntil([&] { return !orphaned->responses().empty(); });
    EXPECT_EQ(view->actions.size(), 1u);
    ASSERT_EQ(orphaned->responses().size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(orphaned->responses()[0].body), error("Failed to start a"));
}

// A start still under way when the answer limit passes is not answered as a success: the
// answer says that it goes on and names the route that answers its end; that route waits for
// the end and answers how the start ended, to the credential that asked and to no other.
TEST_F(VMLifecycleRoutesTest, AStartThatOutlastsTheAnswerLimitIsAnsweredByItsEnd) {
    writeMachine("a");
    view->windowStartHeld = true;
    const auto started = sendKeepingOpen("/vm/start?name=a");
    ASSERT_TRUE(drainUntil([&] { return view->actions.size() == 1u; }))
        << "the start was not asked of the window";
    EXPECT_TRUE(started->responses().empty()) << "answered before the start ended";
    mainQueue.advance(RouteWork::kAnswerLimit + std::chrono::seconds(1));
    ASSERT_EQ(started->responses().size(), 1u) << "no answer once the limit had passed";
    const auto first = nlohmann::json::parse(started->responses()[0].body, nullptr, false);
    EXPECT_EQ(first.value("result", ""), "pending") << first;
    EXPECT_EQ(started->responses()[0].status, 202);
    const std::string status = first.value("status", "");
    ASSERT_TRUE(status.starts_with("/work/status?id=")) << first;

    const auto asked = sendKeepingOpen(status);
    mainQueue.runPending();
    EXPECT_TRUE(asked->responses().empty()) << "the status answered before the start ended";
    const std::string failure = "The image file of the disk \"Disk 1\" is missing.";
    view->endHeldWindowStart("a", Outcome::failure(failure));
    ASSERT_TRUE(drainUntil([&] { return !asked->responses().empty(); }))
        << "the status did not answer once the start had ended";
    EXPECT_EQ(nlohmann::json::parse(asked->responses()[0].body), error(failure));
    EXPECT_EQ(call(status), error(failure)) << "the end is not answered again";

    const ScopedToken other = storeToken("other", {"a"}, ScopedToken::Scope::admin);
    const auto stranger = sendWith(other.secret, status);
    ASSERT_EQ(stranger.size(), 1u);
    EXPECT_EQ(stranger[0].status, 404) << stranger[0].body;
    EXPECT_EQ(nlohmann::json::parse(stranger[0].body).value("result", ""), "error");
}

// The ends of works answered "pending" are kept for each credential apart: a credential that
// runs through more works than are kept pushes out only its own oldest, never the owner's.
TEST_F(VMLifecycleRoutesTest, EndedWorksAreKeptForEachCredentialApart) {
    writeMachine("a");
    const ScopedToken other = storeToken("other", {"a"}, ScopedToken::Scope::admin);
    view->windowStartHeld = true;
    // A start with `credential` that outlasts the answer limit and then fails with `failure`;
    // answers the status route its "pending" answer named.
    const auto endedStart = [&](const std::string& credential, const std::string& failure) {
        const std::size_t asked = view->actions.size();
        const auto started = sendKeepingOpenWith(credential, "/vm/start?name=a");
        if (!drainUntil([&] { return view->actions.size() == asked + 1; })) {
            ADD_FAILURE() << "the start was not asked of the window";
            return std::string();
        }
        mainQueue.advance(RouteWork::kAnswerLimit + std::chrono::seconds(1));
        if (started->responses().size() != 1) {
            ADD_FAILURE() << "no pending answer";
            return std::string();
        }
        const auto first = nlohmann::json::parse(started->responses()[0].body, nullptr, false);
        view->endHeldWindowStart("a", Outcome::failure(failure));
        mainQueue.runPending();
        return first.value("status", std::string());
    };
    const std::string owners = endedStart(master, "owner's start");
    const std::string othersFirst = endedStart(other.secret, "other's start 0");
    std::string othersLast;
    for (std::size_t index = 1; index <= RouteWork::kEndedWorksKept; ++index) {
        othersLast = endedStart(other.secret, "other's start " + std::to_string(index));
    }
    EXPECT_EQ(call(owners), error("owner's start"));
    EXPECT_EQ(callWith(other.secret, othersLast),
              error("other's start " + std::to_string(RouteWork::kEndedWorksKept)));
    const auto forgotten = sendWith(other.secret, othersFirst);
    ASSERT_EQ(forgotten.size(), 1u);
    EXPECT_EQ(forgotten[0].status, 404) << forgotten[0].body;
}

// A guest this host cannot run (a macOS guest) is refused with the reason, not answered as a
// start under way that then never happens; the run-time side is the application's own.
TEST_F(VMLifecycleRoutesTest, AStartOfAGuestThisHostCannotRunIsRefusedWithItsReason) {
    writeMachine("mac1", [](VirtualMachineConfig& config) {
        config.general.os = OperatingSystem::macOS;
        config.general.headless = true;
    });
    RuntimeMachineActions runtime(*library);
    MachineActions::install(&runtime);
    const auto answer = call("/vm/start?name=mac1");
    MachineActions::install(nullptr);
    EXPECT_EQ(answer.value("result", ""), "error") << answer;
    EXPECT_NE(messageOf(answer).find("macOS guest"), std::string::npos) << answer;
    EXPECT_EQ(view->actions, std::vector<std::string>{});
}

// Run-time actions that refuse every start of "a" with a reason and do nothing else.
class RefusingMachineActions : public MachineActions {
public:
    void startVM(const MachineTarget&, bool, OperationSource) override {}
    std::optional<std::string> startRefusal(const std::string& name) override {
        if (name != "a") return std::nullopt;
        return "The virtual machine is not ready to start.";
    }
    void stopVM(const MachineTarget&, bool, OperationSource) override {}
    void shutdownVM(const MachineTarget&, bool, OperationSource) override {}
    void pauseVM(const MachineTarget&, OperationSource) override {}
    void suspendVM(const MachineTarget&, OperationSource) override {}
    void restartVM(const MachineTarget&, OperationSource) override {}
    Outcome deleteVM(const MachineTarget&) override { return Outcome::ok(); }
};

// A start the run-time side would turn away is answered with its reason, not "Started" and
// then nothing.
TEST_F(VMLifecycleRoutesTest, AStartTheRuntimeWouldRefuseIsAnsweredWithItsReason) {
    writeMachine("a");
    writeMachine("b");
    RefusingMachineActions refusing;
    MachineActions::install(&refusing);
    const auto answer = call("/vm/start?name=a,b");
    MachineActions::install(nullptr);
    EXPECT_EQ(answer, nlohmann::json::parse(R"({"results":[
                  {"name":"a","result":"error","message":"The virtual machine is not ready to start."},
                  {"name":"b","result":"success","message":"Started b"}]})"));
    EXPECT_EQ(view->actions, std::vector<std::string>{"start b select remote"});
}

TEST_F(VMLifecycleRoutesTest, NameListsRunEachNameInOrder) {
    writeMachine("a");
    writeMachine("b");
    setState("b", MachineState::running);
    // The first start of "a" holds the machine until its queued action has run: the second
    // one is refused, not sent after it.
    EXPECT_EQ(call("/vm/start?name=%20a%20,b,nosuch,a"), nlohmann::json::parse(R"({"results":[
                  {"name":"a","result":"success","message":"Started a"},
                  {"name":"b","result":"error","message":"VM is already running"},
                  {"name":"nosuch","result":"error","message":"VM 'nosuch' does not exist"},
                  {"name":"a","result":"error","message":"VM 'a' is busy: starting"}]})"));
    EXPECT_EQ(view->actions, std::vector<std::string>{"start a select remote"});
    EXPECT_EQ(call("/vm/status?name=a,b"), nlohmann::json::parse(R"({"results":[
                  {"name":"a","result":"success","message":"stopped"},
                  {"name":"b","result":"success","message":"running"}]})"));
    // One name after trimming and dropping empty pieces is answered plainly.
    EXPECT_EQ(call("/vm/status?name=a,"),
              nlohmann::json::parse(R"({"result":"success","state":"stopped"})"));
    for (const std::string uri :
         {"/vm/stop", "/vm/stop?name=", "/vm/stop?name=%20,%20", "/vm/stop?name=,"}) {
        EXPECT_EQ(call(uri), error("Missing VM name")) << uri;
    }
}

TEST_F(VMLifecycleRoutesTest, NamesMatchExactlyUpToCanonicalEquivalence) {
    writeMachine("caf\xc3\xa9");  // é precomposed
    writeMachine("alpha");
    EXPECT_EQ(call("/vm/start?name=Alpha"), error("VM 'Alpha' does not exist"));
    // e + combining acute accent names the same machine.
    EXPECT_EQ(call("/vm/status?name=cafe%CC%81"),
              nlohmann::json::parse(R"({"result":"success","state":"stopped"})"));
}

TEST_F(VMLifecycleRoutesTest, WithoutAMainWindowEachRouteRefusesWithItsOwnPrefix) {
    writeMachine("a");
    unregisterMainView();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"start", "Failed to start a"},       {"stop", "Failed to stop a"},
        {"shutdown", "Failed to shutdown a"}, {"pause", "Failed to pause a"},
        {"resume", "Failed to resume a"},     {"suspend", "Failed to suspend a"},
        {"restart", "Failed to restart a"},   {"status", "Failed to get status for a"},
        {"delete", "Failed to delete a"},     {"lock", "App not available"},
        {"unlock/challenge", "Server error"},
    };
    for (const auto& [route, message] : cases) {
        EXPECT_EQ(call("/vm/" + route + "?name=a"), error(message)) << route;
    }
    // Routes that check more items before they look for the main window.
    const std::vector<std::pair<std::string, std::string>> withItems{
        {"/vm/clone?name=a&newname=b", "Failed to clone a"},
        {"/vm/rename?name=a&newname=b", "Failed to rename a"},
        {"/vm/serial/file?name=a&index=0", "App not ready"},
        {"/vm/disk/resize?name=a&disk=Disk%201&size=20", "App not available"},
        {"/vm/disk/relocate-recovery?name=a&disk=Disk%201", "App not available"},
        {"/vm/advanced-create?name=adv&os=linux&cpu=1&memory=512&diskCount=0&cdCount=1"
         "&cd0Image=debian.iso",
         "App directory not available"},
    };
    for (const auto& [uri, message] : withItems) {
        EXPECT_EQ(call(uri), error(message)) << uri;
    }
    EXPECT_TRUE(view->actions.empty());
    EXPECT_FALSE(std::filesystem::exists(bundle("adv")));
}

// --- The password lock.

class UnlockTest : public VMLifecycleRoutesTest {
protected:
    void SetUp() override {
        VMLifecycleRoutesTest::SetUp();
        writeMachine("beta", [](VirtualMachineConfig& config) {
            config.security.passwordHashed = passwordDigest("secret");
        });
        writeMachine("alpha");
    }

    std::string challenge() {
        const auto answer = call("/vm/unlock/challenge?name=beta");
        EXPECT_EQ(answer.value("result", ""), "success") << answer;
        return answer.value("nonce", "");
    }

    static std::string proof(const std::string& password, const std::string& nonce) {
        const auto key = common::decodeBase64(*common::sha256Base64(password));
        return *common::hmacSHA256Hex(*key, nonce);
    }

    nlohmann::json unlock(const std::string& nonce, const std::string& hmac) {
        return call("/vm/unlock?name=beta&nonce=" + nonce + "&hmac=" + hmac);
    }
};

TEST_F(UnlockTest, TheRightProofUnlocksOnce) {
    EXPECT_EQ(call("/vm/start?name=beta"),
              error("VM 'beta' is password protected. Run 'zelk unlock beta' to unlock it first."));
    const std::string nonce = challenge();
    EXPECT_EQ(call("/vm/unlock/challenge?name=beta"),
              nlohmann::json::parse(R"({"result":"success","nonce":"NONCE-2"})"));
    EXPECT_EQ(unlock("NONCE-2", proof("secret", "NONCE-2")), success("VM unlocked"));
    EXPECT_FALSE(library->isLocked("beta"));
    EXPECT_EQ(call("/vm/start?name=beta"), success("Started beta"));
    // The nonce is used up.
    EXPECT_EQ(unlock("NONCE-2", proof("secret", "NONCE-2")), error("Invalid or expired nonce"));
    EXPECT_EQ(nonce, "NONCE-1");
}

TEST_F(UnlockTest, AFailedAttemptUsesTheNonceUp) {
    struct Case {
        std::string hmac;
        std::string message;
    };
    std::string upper = proof("secret", "NONCE-1");
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases{
        {proof("wrong", "NONCE-1"), "Invalid password"},
        {upper, "Invalid password"},
        {"short", "Invalid password"},
        {"", "Invalid password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hmac);
        nonces.clear();
        challenge();
        EXPECT_EQ(unlock("NONCE-1", c.hmac), error(c.message));
        EXPECT_EQ(unlock("NONCE-1", proof("secret", "NONCE-1")), error("Invalid or expired nonce"));
        EXPECT_TRUE(library->isLocked("beta"));
    }
}

TEST_F(UnlockTest, ANonceIsGoodForLessThanSixtySeconds) {
    challenge();
    clock.advance(std::chrono::milliseconds(59'999));
    EXPECT_EQ(unlock("NONCE-1", proof("secret", "NONCE-1")), success("VM unlocked"));

    library->setLocked("beta", true);
    challenge();
    clock.advance(std::chrono::seconds(60));
    EXPECT_EQ(unlock("NONCE-2", proof("secret", "NONCE-2")), error("Invalid or expired nonce"));
}

TEST_F(UnlockTest, TheExpiryOfAnOlderChallengeLeavesTheNewerOne) {
    challenge();
    mainQueue.advance(std::chrono::seconds(30));
    clock.advance(std::chrono::seconds(30));
    challenge();
    mainQueue.advance(std::chrono::seconds(31));  // the first challenge's expiry ran
    EXPECT_EQ(unlock("NONCE-2", proof("secret", "NONCE-2")), success("VM unlocked"));

    // An expired challenge is gone even with a clock that stood still.
    library->setLocked("beta", true);
    challenge();
    mainQueue.advance(std::chrono::seconds(61));
    EXPECT_EQ(unlock("NONCE-3", proof("secret", "NONCE-3")), error("Invalid or expired nonce"));
}

TEST_F(UnlockTest, TheExpiryOfAnOlderChallengeLeavesANewerOneIssuedAtTheSameInstant) {
    challenge();
    mainQueue.advance(std::chrono::seconds(30));  // the clock stands still
    challenge();
    mainQueue.advance(std::chrono::seconds(31));  // the first challenge's expiry ran
    EXPECT_EQ(unlock("NONCE-2", proof("secret", "NONCE-2")), success("VM unlocked"));
}

TEST_F(UnlockTest, ASecondChallengeReplacesTheFirst) {
    challenge();
    challenge();
    EXPECT_EQ(unlock("NONCE-1", proof("secret", "NONCE-1")), error("Invalid or expired nonce"));
    EXPECT_TRUE(library->isLocked("beta"));
    // The attempt used the pending challenge up.
    EXPECT_EQ(unlock("NONCE-2", proof("secret", "NONCE-2")), error("Invalid or expired nonce"));
    EXPECT_TRUE(library->isLocked("beta"));
}

// A proof computed elsewhere, over a digest stored as text, unlocks: both sides of the
// handshake agree on key, message and hexadecimal form.
TEST_F(UnlockTest, AFixedProofUnlocks) {
    const std::string nonce = "00000000-0000-4000-8000-000000000000";
    writeMachine("beta", [](VirtualMachineConfig& config) {
        config.security.passwordHashed =
            std::string("K7gNU3sdo+OL0wNhqoVWhr3g6s1xYv72ol/pe/Unols=");
    });
    library->setLocked("beta", true);
    const auto challenges = UnlockChallenges::make(clock, [nonce] { return nonce; });
    EXPECT_EQ(nlohmann::json::parse(handleVMUnlockChallenge(*challenges, std::string("beta"))),
              nlohmann::json({{"result", "success"}, {"nonce", nonce}}));
    EXPECT_EQ(nlohmann::json::parse(handleVMUnlock(
                  *challenges, std::string("beta"), nonce,
                  std::string("3084fb3cf94fd50ebc872a88fd6978457e71b9fb3e5cc15afb6571d757ff19a3"))),
              success("VM unlocked"));
    EXPECT_FALSE(library->isLocked("beta"));
}

TEST_F(UnlockTest, RefusalsComeInTheirOrder) {
    EXPECT_EQ(call("/vm/unlock/challenge?name=alpha"), error("VM is not locked"));
    EXPECT_EQ(call("/vm/unlock/challenge?name=nosuch"), error("VM 'nosuch' does not exist"));
    EXPECT_EQ(call("/vm/unlock/challenge?name=..%2Fbeta"), error("VM '../beta' does not exist"));
    EXPECT_EQ(call("/vm/unlock/challenge"), error("Missing VM name"));
    EXPECT_EQ(call("/vm/unlock?name=beta&nonce=x"), error("Missing parameters"));
    EXPECT_EQ(unlock("NONCE-1", "00"), error("Invalid or expired nonce"));
    unregisterMainView();
    EXPECT_EQ(call("/vm/unlock?name=beta&nonce=x"), error("Missing parameters"));
    EXPECT_EQ(unlock("x", "y"), error("Server error"));
}

TEST_F(UnlockTest, AMachineWhosePasswordWentAwayHasNone) {
    challenge();
    writeMachine("beta");
    library->setLocked("beta", true);
    EXPECT_EQ(unlock("NONCE-1", proof("secret", "NONCE-1")), error("VM has no password"));
}

TEST_F(UnlockTest, LockNeedsAStoppedProtectedMachine) {
    library->setLocked("beta", false);
    EXPECT_EQ(call("/vm/lock?name=beta"), success("VM 'beta' locked successfully"));
    EXPECT_TRUE(library->isLocked("beta"));
    EXPECT_EQ(call("/vm/lock?name=beta"), success("VM 'beta' locked successfully"));
    EXPECT_EQ(call("/vm/lock?name=alpha"), error("VM 'alpha' is not password protected"));
    EXPECT_EQ(call("/vm/lock?name=nosuch"), error("VM 'nosuch' does not exist"));
    EXPECT_EQ(call("/vm/lock"), error("Missing VM name"));
    writeSuspendState("beta");
    EXPECT_EQ(call("/vm/lock?name=beta"),
              error("VM 'beta' must not be suspended before it can be locked"));
    for (const MachineState state :
         {MachineState::running, MachineState::paused, MachineState::starting}) {
        setState("beta", state);
        EXPECT_EQ(call("/vm/lock?name=beta"),
                  error("VM 'beta' must be stopped before it can be locked"));
    }
}

// --- Management.

TEST_F(VMLifecycleRoutesTest, DeleteRemovesTheBundleAndTellsTheWindows) {
    writeMachine("gone");
    EXPECT_EQ(call("/vm/delete?name=gone"), success("Deleted gone"));
    EXPECT_FALSE(std::filesystem::exists(bundle("gone")));
    EXPECT_EQ(postedEvents(), (std::vector<AppEventKind>{AppEventKind::scheduleChanged,
                                                         AppEventKind::refreshExtraDetails}));
    EXPECT_EQ(call("/vm/delete?name=gone"), error("VM 'gone' does not exist"));
}

TEST_F(VMLifecycleRoutesTest, DeleteRefusalsChangeNothing) {
    const auto parent = writeMachine("parent");
    LinkedCloneLedger ledger;
    ledger.clones.push_back(LinkedCloneRecord{common::UUID::random(), "kid", {}, {}, {}});
    writeText(linkedClonesPath(bundle("parent")), ledger.toJSONText());
    EXPECT_EQ(call("/vm/delete?name=parent"),
              error("Cannot delete 'parent': 1 linked clone(s) depend on it: kid. Delete them "
                    "first."));

    writeMachine("busy");
    setState("busy", MachineState::paused);
    EXPECT_EQ(call("/vm/delete?name=busy"), error("Please stop the VM before deleting it"));
    writeMachine("closed", [](VirtualMachineConfig& config) {
        config.security.passwordHashed = passwordDigest("pw");
    });
    EXPECT_EQ(call("/vm/delete?name=closed"),
              error("VM 'closed' is password protected. Run 'zelk unlock closed' to unlock it "
                    "first."));
    for (const char* name : {"parent", "busy", "closed"}) {
        EXPECT_TRUE(std::filesystem::exists(bundle(name))) << name;
    }
    EXPECT_TRUE(postedEvents().empty());
}

// A folder that does not let the bundle or its snapshots go refuses the deletion before any
// file goes: the answer says why, and the bundle, its snapshots, the listing and the tokens
// that name the machine are as they were. Once the folder lets go, the same deletion goes
// through.
TEST_F(VMLifecycleRoutesTest, ADeletionAFolderRefusesLeavesTheMachineWhole) {
    const std::vector<std::pair<std::string, std::function<std::filesystem::path()>>> cases{
        {"the bundles folder", [this] { return folder(); }},
        {"the bundle", [this] { return bundle("dk2"); }},
        {"the snapshots folder", [this] { return folder() / "snapshots"; }},
        {"the machine's snapshot folder", [this] { return folder() / "snapshots" / "dk2"; }},
    };
    for (const auto& [what, immutable] : cases) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(folder() / "snapshots");
        auto config = writeMachine("dk2");
        addDiskWithImage(config, "dk2", 1);
        writeText(bundle("dk2") / "config.json", config.toJSONText());
        library->dropConfig("dk2");
        const auto snapshotCopy = folder() / "snapshots" / "dk2" / "S1.zelk";
        std::filesystem::create_directories(snapshotCopy);
        writeText(snapshotCopy / "config.json", config.toJSONText());
        writeText(folder() / "snapshots" / "dk2" / "snapshots.json", "[]");
        storeTokens({});
        storeToken("dk2-token", {"dk2"}, ScopedToken::Scope::admin);
        const auto before = treeContents(folder());
        {
            const ImmutableEntry locked(immutable());
            if (locked.failure()) GTEST_SKIP() << *locked.failure();
            const auto answer = call("/vm/delete?name=dk2");
            EXPECT_EQ(answer.value("result", ""), "error") << answer;
            const std::string message = messageOf(answer);
            EXPECT_TRUE(message.starts_with("Failed to delete dk2: ")) << message;
            EXPECT_NE(message.find("Operation not permitted"), std::string::npos) << message;
        }
        EXPECT_EQ(treeDifferences(before, treeContents(folder())), std::vector<std::string>{});
        library->loadItems();
        EXPECT_TRUE(library->containsItem("dk2"));
        ASSERT_EQ(UserDefaultManager::shared().scopedTokens().size(), 1u);
        EXPECT_EQ(UserDefaultManager::shared().scopedTokens()[0].vmNames,
                  std::vector<std::string>{"dk2"});
        // Nothing but the notice of the token stored above.
        auto posted = postedEvents();
        std::erase(posted, AppEventKind::tokensChanged);
        EXPECT_TRUE(posted.empty());

        EXPECT_EQ(call("/vm/delete?name=dk2"), success("Deleted dk2"));
        EXPECT_FALSE(std::filesystem::exists(bundle("dk2")));
        EXPECT_FALSE(std::filesystem::exists(folder() / "snapshots" / "dk2"));
        // Nothing of it is left hidden either.
        for (const auto& [path, content] : treeContents(folder())) {
            EXPECT_EQ(path.find("dk2"), std::string::npos) << path;
        }
        postedEvents();
    }
}

TEST_F(VMLifecycleRoutesTest, CloneAnswersAtOnceAndListsTheCopyWhenDone) {
    writeMachine("epsilon");
    writeMachine("beta");
    EXPECT_EQ(call("/vm/clone?name=epsilon&newname=copy"), success("Cloning epsilon to copy"));
    EXPECT_TRUE(drainUntil([&] { return library->containsItem("copy"); }));
    const auto copy = readConfig("copy");
    EXPECT_EQ(copy.general.name, "copy");
    EXPECT_NE(copy.general.id, readConfig("epsilon").general.id);

    EXPECT_EQ(call("/vm/clone?name=epsilon&newname=beta"),
              error("VM with name beta already exists"));
    EXPECT_EQ(call("/vm/clone?name=epsilon&newname=..%2Fx"),
              error("Invalid Virtual Machine name \"../x\"."));
    EXPECT_EQ(call("/vm/clone?name=epsilon"), error("Missing new VM name"));
    setState("epsilon", MachineState::running);
    EXPECT_EQ(call("/vm/clone?name=epsilon&newname=other"),
              error("Please stop the VM before cloning it"));
    EXPECT_FALSE(std::filesystem::exists(bundle("other")));
}

TEST_F(VMLifecycleRoutesTest, ALinkedCloneIsNeverCopiedWhole) {
    writeMachine("kid");
    LinkedCloneOrigin origin;
    origin.parentId = common::UUID::random();
    origin.parentName = "parent";
    writeText(originPath(bundle("kid")), origin.toJSONText());
    EXPECT_EQ(call("/vm/clone?name=kid&newname=copy"),
              error("Cannot fully clone 'kid': it is a linked clone and depends on its parent's "
                    "disk data, which a full copy cannot include."));
}

TEST_F(VMLifecycleRoutesTest, RenameAnswersTheLibrarysOutcome) {
    writeMachine("epsilon");
    writeMachine("beta");
    EXPECT_EQ(call("/vm/rename?name=epsilon&newname=beta"),
              error("A Virtual Machine with the name \"beta\" already exists."));
    EXPECT_EQ(call("/vm/rename?name=epsilon&newname=a%2Fb"),
              error("Invalid Virtual Machine name \"a/b\"."));
    EXPECT_EQ(call("/vm/rename?name=epsilon&newname=eps2"),
              success("Virtual Machine renamed successfully!"));
    EXPECT_TRUE(library->containsItem("eps2"));
    EXPECT_FALSE(library->containsItem("epsilon"));
    setState("eps2", MachineState::running);
    EXPECT_EQ(call("/vm/rename?name=eps2&newname=eps3"),
              error("Please stop the VM before renaming it"));
}

// The ways a machine gives up its name "a", with the name it goes by afterwards (none when
// deleted).
struct NameGivenUp {
    std::string what;
    std::string uri;
    std::optional<std::string> after;
};

std::vector<NameGivenUp> waysToGiveUpTheName() {
    return {{"delete", "/vm/delete?name=a", std::nullopt},
            {"rename", "/vm/rename?name=a&newname=b", "b"},
            {"name changed in the configuration", "/vm/patch?name=a&newName=b", "b"}};
}

// Settings that cannot be written keep a machine that tokens name: deleting or renaming it is
// refused, saying why, with the machine and the tokens as they were. Once the settings let go,
// the tokens follow, and the old token does not reach the next machine named "a".
TEST_F(VMLifecycleRoutesTest, TokensThatCannotLetGoOfANameKeepTheMachineUnderIt) {
    for (const auto& [what, uri, after] : waysToGiveUpTheName()) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(bundle("b"));
        writeMachine("a");
        storeTokens({});
        const ScopedToken token = storeToken("a-token", {"a"}, ScopedToken::Scope::admin);
        {
            const ImmutableEntry locked(UserDefaultManager::shared().path());
            if (locked.failure()) GTEST_SKIP() << *locked.failure();
            const auto answer = call(uri);
            EXPECT_EQ(answer.value("result", ""), "error") << answer;
            const std::string message = messageOf(answer);
            EXPECT_NE(message.find("the access tokens that name it could not be changed: "),
                      std::string::npos)
                << message;
            EXPECT_NE(message.find("settings.json"), std::string::npos) << message;
        }
        EXPECT_TRUE(std::filesystem::exists(bundle("a")));
        EXPECT_FALSE(std::filesystem::exists(bundle("b")));
        EXPECT_EQ(UserDefaultManager::shared().scopedTokenForId("a-token")->vmNames,
                  std::vector<std::string>{"a"});

        EXPECT_EQ(call(uri).value("result", ""), "success");
        if (after) {
            EXPECT_EQ(sendWith(token.secret, "/vm/status?name=" + *after).at(0).status, 200);
        }
        writeMachine("a");
        const auto stranger = sendWith(token.secret, "/vm/status?name=a");
        ASSERT_EQ(stranger.size(), 1u);
        // Refused: out of the token's scope, or the token is inactive once its one machine went.
        EXPECT_EQ(stranger[0].status, after ? 403 : 401) << "the old token reaches the new \"a\"";
        std::filesystem::remove_all(bundle("a"));
        library->loadItems();
        postedEvents();
    }
}

// A machine no token names needs no write of the settings: it is deleted or renamed while they
// cannot be written, and the tokens stay as they were.
TEST_F(VMLifecycleRoutesTest, AMachineNoTokenNamesGivesUpItsNameWhateverTheSettings) {
    for (const auto& [what, uri, after] : waysToGiveUpTheName()) {
        SCOPED_TRACE(what);
        std::filesystem::remove_all(bundle("b"));
        writeMachine("a");
        storeTokens({});
        storeToken("everything", {"*"}, ScopedToken::Scope::admin);
        storeToken("other", {"other", "ab"}, ScopedToken::Scope::admin);
        const auto tokens = UserDefaultManager::shared().scopedTokens();
        {
            const ImmutableEntry locked(UserDefaultManager::shared().path());
            if (locked.failure()) GTEST_SKIP() << *locked.failure();
            const auto answer = call(uri);
            EXPECT_EQ(answer.value("result", ""), "success") << answer;
        }
        EXPECT_FALSE(std::filesystem::exists(bundle("a")));
        EXPECT_EQ(std::filesystem::exists(bundle("b")), after.has_value());
        EXPECT_EQ(UserDefaultManager::shared().scopedTokens(), tokens);
        postedEvents();
    }
}

// A rename whose folders cannot move gives the tokens back the old name, and only the tokens
// it changed: one that named the new name before is not given the old one.
TEST_F(VMLifecycleRoutesTest, ARenameThatCannotMoveGivesTheTokensTheirNameBack) {
    for (const auto& [what, uri, after] : waysToGiveUpTheName()) {
        if (!after) continue;
        SCOPED_TRACE(what);
        writeMachine("a");
        storeTokens({});
        storeToken("a-token", {"a", "other"}, ScopedToken::Scope::admin);
        storeToken("b-token", {"b"}, ScopedToken::Scope::admin);
        const auto tokens = UserDefaultManager::shared().scopedTokens();
        {
            const ImmutableEntry locked(folder());
            if (locked.failure()) GTEST_SKIP() << *locked.failure();
            const auto answer = call(uri);
            EXPECT_EQ(answer.value("result", ""), "error") << answer;
            EXPECT_NE(messageOf(answer).find("Operation not permitted"), std::string::npos)
                << answer;
        }
        EXPECT_TRUE(std::filesystem::exists(bundle("a")));
        EXPECT_EQ(UserDefaultManager::shared().scopedTokens(), tokens);
        postedEvents();
    }
}

class SerialFileTest : public VMLifecycleRoutesTest {
protected:
    void SetUp() override {
        VMLifecycleRoutesTest::SetUp();
        writeMachine("alpha", [](VirtualMachineConfig& config) {
            config.serialPorts = {{common::UUID::random(), "Serial Port 1", SerialMode::file,
                                   "serial0.log", TerminalTheme::dark},
                                  {common::UUID::random(), "Serial Port 2", SerialMode::console, "",
                                   TerminalTheme::dark},
                                  {common::UUID::random(), "Serial Port 3", SerialMode::file,
                                   "later.log", TerminalTheme::dark},
                                  {common::UUID::random(), "Serial Port 4", SerialMode::file,
                                   "../escape.log", TerminalTheme::dark}};
        });
        writeText(bundle("alpha") / "serial0.log", "hello from alpha\n");
    }
};

TEST_F(SerialFileTest, AnswersTheLogOfAFilePort) {
    EXPECT_EQ(call("/vm/serial/file?name=alpha&index=0"),
              nlohmann::json::parse(
                  R"({"result":"success","content":"hello from alpha\n","name":"Serial Port 1"})"));
    // The lock and the run state do not matter.
    library->setLocked("alpha", true);
    setState("alpha", MachineState::running);
    EXPECT_EQ(call("/vm/serial/file?name=alpha&index=0").value("content", ""),
              "hello from alpha\n");
}

TEST_F(SerialFileTest, RefusesWhatIsNoReadableFilePort) {
    writeText(folder() / "escape.log", "outside");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"name=alpha&index=1", "Invalid serial port"},
        {"name=alpha&index=-1", "Invalid serial port"},
        {"name=alpha&index=4", "Invalid serial port"},
        {"name=alpha&index=3", "Invalid serial port"},
        {"name=alpha&index=2", "Log file does not exist yet"},
        {"name=..%2Falpha&index=0", "VM not found"},
        {"name=nosuch&index=0", "VM not found"},
        {"name=alpha&index=x", "Missing name or index"},
        {"index=0", "Missing name or index"},
    };
    for (const auto& [query, message] : cases) {
        EXPECT_EQ(call("/vm/serial/file?" + query), error(message)) << query;
    }
}

TEST_F(SerialFileTest, ReadsAtMostTheLastSixteenMebibytesFromALineStart) {
    std::string big(16 * 1024 * 1024 - 10, 'x');
    big = std::string(100, 'a') + "\n" + std::string(20, 'b') + "\n" + big + "\nend\n";
    writeText(bundle("alpha") / "serial0.log", big);
    const std::string content = call("/vm/serial/file?name=alpha&index=0").value("content", "?");
    ASSERT_LE(content.size(), 16u * 1024 * 1024);
    EXPECT_EQ(content.front(), 'x');
    EXPECT_TRUE(content.ends_with("\nend\n"));

    // A symbolic link is not followed, and the answer names what is there in place of the log.
    std::filesystem::remove(bundle("alpha") / "serial0.log");
    std::filesystem::create_symlink(bundle("alpha") / "config.json",
                                    bundle("alpha") / "serial0.log");
    const auto linked = call("/vm/serial/file?name=alpha&index=0");
    EXPECT_EQ(linked.value("result", ""), "error") << linked;
    EXPECT_NE(linked.value("message", "").find((bundle("alpha") / "serial0.log").string()),
              std::string::npos)
        << linked;
}

// What a guest wrote is shown whatever its bytes: those that are not UTF-8 as U+FFFD.
TEST_F(SerialFileTest, ShowsBytesThatAreNotUTF8AsReplacementCharacters) {
    writeText(bundle("alpha") / "serial0.log", "bad \xff byte\n\xC3(");
    const auto answer = call("/vm/serial/file?name=alpha&index=0");
    EXPECT_EQ(answer.value("result", ""), "success");
    EXPECT_EQ(answer.value("content", "?"), "bad \uFFFD byte\n\uFFFD(");
}

TEST_F(VMLifecycleRoutesTest, RunTimeRoutesNeedARunTimeManager) {
    writeMachine("alpha");
    auto notRunning = error("VM 'alpha' is not running");
    notRunning["reason"] = "notRunning";
    EXPECT_EQ(call("/vm/webtoken?name=alpha"), notRunning);
    EXPECT_EQ(call("/vm/balloon?name=alpha"), error("VM not running"));
    EXPECT_EQ(call("/vm/balloon/set?name=alpha&target=512"), error("VM not running"));
    EXPECT_EQ(call("/vm/balloon/set?name=alpha&target=12abc"), error("Missing name or target"));
    EXPECT_EQ(call("/vm/balloon"), error("Missing name"));
    EXPECT_EQ(call("/vm/display/set?name=alpha&width=800&height=600"), error("VM not running"));
    EXPECT_EQ(call("/vm/display/set?name=alpha&width=800"),
              error("Missing name, width, or height"));
    // A handle that is no run-time manager counts as none.
    setState("alpha", MachineState::running);
    EXPECT_EQ(call("/vm/webtoken?name=alpha"), notRunning);
}

// Every route that acts on a machine, running or locked, names an unknown machine as such, in
// the words the other routes use, whatever else the request lacks.
TEST_F(UnlockTest, RoutesOfARunningOrLockedMachineSayAnUnknownOneDoesNotExist) {
    using Query = std::vector<std::pair<std::string, std::string>>;
    const std::vector<std::pair<std::string, Query>> requests{
        {"/vm/balloon", {}},
        {"/vm/balloon/set", {{"target", "512"}}},
        {"/vm/display/set", {{"width", "800"}, {"height", "600"}}},
        {"/vm/unlock/challenge", {}},
        {"/vm/unlock", {{"nonce", "NONCE-1"}, {"hmac", "00"}}},
    };
    for (const std::string name : {"nosuch", "gamma 2"}) {
        for (auto [route, query] : requests) {
            query.insert(query.begin(), {"name", name});
            EXPECT_EQ(call(route + "?" + curlFormQuery(query)),
                      error("VM '" + name + "' does not exist"))
                << route << " " << name;
        }
    }
    // A challenge issued for the locked machine is not taken by a request that names none.
    const std::string nonce = challenge();
    EXPECT_EQ(call("/vm/unlock?" +
                   curlFormQuery(
                       {{"name", "nosuch"}, {"nonce", nonce}, {"hmac", proof("secret", nonce)}})),
              error("VM 'nosuch' does not exist"));
    EXPECT_EQ(unlock(nonce, proof("secret", nonce)), success("VM unlocked"));
}

// A machine whose bundle name begins with "." is never listed: every road that gives a
// machine a name refuses such a name, and the machine stays where it is.
TEST_F(VMLifecycleRoutesTest, ANameThatWouldHideTheMachineIsRefusedWhereverOneIsGiven) {
    writeMachine("m1");
    const std::string refused =
        "Invalid Virtual Machine name \".m1\": a name that begins with \".\" would hide the "
        "machine.";
    using Query = std::vector<std::pair<std::string, std::string>>;
    const std::vector<std::pair<std::string, Query>> requests{
        {"/vm/rename", {{"name", "m1"}, {"newname", ".m1"}}},
        {"/vm/clone", {{"name", "m1"}, {"newname", ".m1"}}},
        {"/vm/patch", {{"name", "m1"}, {"newName", ".m1"}}},
        {"/vm/quick-create",
         {{"name", ".m1"},
          {"os", "linux"},
          {"cpu", "1"},
          {"memory", "512"},
          {"disk", "2"},
          {"image", "debian.iso"}}},
        {"/vm/advanced-create",
         {{"name", ".m1"}, {"os", "linux"}, {"cpu", "1"}, {"memory", "512"}}},
        {"/vm/linkedclone/create", {{"name", "m1"}, {"clone", ".m1"}}},
        {"/vm/snapshot/createvm", {{"name", "m1"}, {"snapshot", "s"}, {"newname", ".m1"}}},
        {"/vm/template/createvm", {{"template", "t"}, {"name", ".m1"}}},
    };
    for (const auto& [route, query] : requests) {
        EXPECT_EQ(call(route + "?" + curlFormQuery(query)), error(refused)) << route;
    }
    // The library refuses it too, whoever calls it.
    EXPECT_EQ(library->renameVirtualMachine("m1", ".m1"), Outcome::failure(refused));
    EXPECT_EQ(library->cloneVirtualMachine(MachineTarget::resolvedNow("m1"), ".m1", true),
              Outcome::failure(refused));
    VirtualMachineConfig hidden = readConfig("m1");
    hidden.general.name = ".m1";
    EXPECT_EQ(library->updateVirtualMachine("m1", hidden, library->configStamp("m1")),
              Outcome::failure(refused));
    // A name that only holds a dot elsewhere is a name like any other.
    EXPECT_EQ(call("/vm/rename?" + curlFormQuery({{"name", "m1"}, {"newname", "m.1."}})),
              success("Virtual Machine renamed successfully!"));

    mainQueue.runPending();
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "m.1..zelk"), 1);
    EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                             [](const std::string& name) { return name.starts_with(".m1"); }));
    EXPECT_TRUE(library->containsItem("m.1."));
}

}  // namespace
}  // namespace brennix::test
