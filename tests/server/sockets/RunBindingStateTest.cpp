#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>
#include <rapidcheck/state.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "LiveServerFixture.h"
#include "common/GroupUserDefaultManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "platform/image/RasterImage.h"
#include "platform/virt/MachineQueue.h"
#include "runtime/VirtualMachineManager.h"
#include "server/access/SessionManager.h"
#include "server/access/WebTokenRenewal.h"
#include "server/sockets/WebSocketSSHHandler.h"
#include "stores/SnapshotManager.h"
#include "support/FakeMachineServices.h"
#include "support/LibrarySetup.h"

// Generated sequences of what changes access (tokens made, revoked, disabled, narrowed, given
// a new secret, expired; the master token edited in the group file), what changes machines
// (stop, start, a quick restart, a suspend and its resume, rename, a rename swap, delete, a new
// machine under a freed name), channel
// opens of every kind (console, screen, input, logs, SSH) with every credential, keys typed on
// open channels, and actions of windows opened on machines earlier (save, rename, set icon,
// delete, take a snapshot, start, stop). A window starts and stops its machine through the
// run-time manager it built for the configuration it opened: the real one, over a fake
// emulator.
// After every step: nothing reached a run except through a channel whose credential covers
// that machine and that run at that moment, every channel whose access or run ended is closed,
// no window action landed on a machine other than the one it was opened on, and each machine's
// current run is the one the model gives it.
// A second property aims its steps at the channels: opens with access that holds, keys and
// pictures on the channels open now, a key typed across a quick restart, among the changes
// that end channels, and no windows.

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using Kind = WebSocketTestClient::Kind;

const std::vector<std::string> kNames = {"m0", "m1", "m2"};
// A bounded wait for what the server does after a step (a close, a key delivered).
constexpr auto kServerLimit = 5s;

// How long a property shrinks a failing sequence: each failing step of a sequence tried waits
// kServerLimit, and the shrinking of a fault that leaves channels open would outlast the
// test's time guard, which would then end the program before it printed the failure. Past it,
// the sequences still to try are passed over and the shortest failing one found is reported.
constexpr auto kShrinkBudget = 45s;

// When a property's case first failed: each property keeps its own.
using FirstFailure = std::optional<std::chrono::steady_clock::time_point>;

// Notes when a case first failed, from what ended it (a discarded case did not fail).
void noteFailure(FirstFailure& failed, const std::exception_ptr& ended) {
    if (failed) return;
    try {
        std::rethrow_exception(ended);
    } catch (const rc::detail::CaseResult& result) {
        if (result.type != rc::detail::CaseResult::Type::Failure) return;
    } catch (...) {
    }
    failed = std::chrono::steady_clock::now();
}

// Passes over a sequence once the shrinking has had its time.
void discardPastTheShrinkBudget(const FirstFailure& failed) {
    if (failed && std::chrono::steady_clock::now() - *failed > kShrinkBudget) {
        RC_DISCARD("the shrinking had its time; the shortest failing sequence found is reported");
    }
}

enum class Channel { console, screen, input, logs, ssh };
const char* channelName(Channel kind) {
    switch (kind) {
        case Channel::console: return "console";
        case Channel::screen: return "screen";
        case Channel::input: return "input";
        case Channel::logs: return "logs";
        case Channel::ssh: return "ssh";
    }
    return "";
}

// --- The model

struct TokenModel {
    int secretVersion = 0;
    std::set<std::string> machines;
    bool admin = true;
    bool active = true;
    bool expired = false;
    bool revoked = false;
};

// A web token handed out to a credential (-1: the master token) for one run of one machine.
struct GrantModel {
    int credential = -1;
    int version = 0;
    bool admin = true;
    std::string machine;
    int run = 0;
};

struct ChannelModel {
    Channel kind = Channel::input;
    std::string machine;
    // Not for a log socket, which follows the machine's log with a credential itself.
    int run = -1;
    int grant = -1;
    int credential = -1;
    int version = 0;
    bool open = true;
};

struct WindowModel {
    std::string name;
    int identity = 0;
};

struct MachineModel {
    int identity = 0;
    std::optional<int> run;
    // A window opened on the machine gave it an icon.
    bool icon = false;
    // The snapshots windows opened on the machine took of it.
    int snapshots = 0;
    // The window whose run-time manager runs the current run; none for a run of its own.
    std::optional<int> runWindow = std::nullopt;
    // Suspended by the run-time manager of this window, which resumes it in a run of its own.
    std::optional<int> suspendedIn = std::nullopt;
};

struct Model {
    std::map<std::string, MachineModel> machines{{"m0", {0, 0}}, {"m1", {1, 1}}};
    std::vector<TokenModel> tokens;
    int masterVersion = 0;
    std::vector<GrantModel> grants;
    std::vector<ChannelModel> channels;
    std::vector<WindowModel> windows;
    int nextRun = 2;
    int nextIdentity = 2;

    int version(int credential) const {
        return credential < 0 ? masterVersion : tokens[credential].secretVersion;
    }
    bool covers(int credential, int version, const std::string& machine, bool admin) const {
        if (credential < 0) return version == masterVersion;
        const TokenModel& token = tokens[credential];
        return !token.revoked && token.active && !token.expired &&
               token.secretVersion == version && token.machines.contains(machine) &&
               (token.admin || !admin);
    }
    bool grantHolds(const GrantModel& grant) const {
        return covers(grant.credential, grant.version, grant.machine, grant.admin);
    }
    bool runIsCurrent(const std::string& machine, int run) const {
        const auto found = machines.find(machine);
        return found != machines.end() && found->second.run == run;
    }
    // The credential (-1: the master token) the channel's access rests on.
    int credentialOf(const ChannelModel& channel) const {
        return channel.kind == Channel::logs ? channel.credential
                                             : grants[channel.grant].credential;
    }
    // The channels open now whose access rests on a scoped token.
    std::vector<int> openUnderTokens() const {
        std::vector<int> found;
        for (int index = 0; index < static_cast<int>(channels.size()); ++index) {
            if (channels[index].open && credentialOf(channels[index]) >= 0) found.push_back(index);
        }
        return found;
    }
    // Some scoped token covers a machine that runs.
    bool tokenCoversARun() const {
        for (int token = 0; token < static_cast<int>(tokens.size()); ++token) {
            for (const auto& [name, machine] : machines) {
                if (machine.run && covers(token, version(token), name, false)) return true;
            }
        }
        return false;
    }
    // The access that opened the channel still holds.
    bool accessHolds(const ChannelModel& channel) const {
        if (channel.kind == Channel::logs) {
            return covers(channel.credential, channel.version, channel.machine, false);
        }
        return grantHolds(grants[channel.grant]);
    }
    // It may carry something into a run now: its access holds and its run is current.
    bool reachesRun(const ChannelModel& channel) const {
        return channel.kind != Channel::logs && channel.open && accessHolds(channel) &&
               runIsCurrent(channel.machine, channel.run);
    }
    // Access decisions end channels, and so does the end of the run a channel belongs to: the
    // model's channels follow.
    void closeEnded() {
        for (auto& channel : channels) {
            const bool runEnded =
                channel.kind != Channel::logs && !runIsCurrent(channel.machine, channel.run);
            if (!accessHolds(channel) || runEnded) channel.open = false;
        }
    }
    std::vector<std::string> freeNames() const {
        std::vector<std::string> free;
        for (const auto& name : kNames) {
            if (!machines.contains(name)) free.push_back(name);
        }
        return free;
    }
    std::vector<std::string> names(bool running) const {
        std::vector<std::string> found;
        for (const auto& [name, machine] : machines) {
            if (machine.run.has_value() == running) found.push_back(name);
        }
        return found;
    }
};

// --- The system: the server with its live sockets over fake runs, the web token guard as the
// application wires it, and a library whose bundles stand for the machines.

struct FakeRun {
    std::string token;
    std::shared_ptr<FakeLiveMachine> machine;
    std::unique_ptr<GuestConsole> console;
};

class RunBindingState : public LiveServerTest {
public:
    using LiveServerTest::context;
    using LiveServerTest::mainQueue;
    using LiveServerTest::onMain;
    using LiveServerTest::open;

    void SetUp() override {
        LiveServerTest::SetUp();
        ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
        ASSERT_TRUE(UserDefaultManager::shared().setScopedTokens({}).success);
        folder = home() / "library";
        storeBundlesFolder(folder);
        context->machines.clear();
        context->live.clear();
        context->configs.clear();
        context->library.clear();
        context->states.clear();
        for (const std::string name : {"m0", "m1"}) createMachine(name);
        listMachines(Model{});
        library = std::make_unique<BrennixManager>();
        sessions = std::make_unique<SessionManager>(MainQueue::shared(), AccessClock::system());
        startRun("m0", 0, runToken(0));
        startRun("m1", 1, runToken(1));
        startServer([this](ServerHooks& hooks) {
            installSSHSocket(hooks, {std::chrono::seconds(1), home() / "ssh_known_hosts.json"});
        });
        onMain([this] { guard = guardWebTokens(*sessions, context); });
    }
    void TearDown() override {
        onMain([this] {
            guard.disconnect();
            managers.clear();
        });
        SSHConnectionWorker::stopAll();
        clients.clear();
        LiveServerTest::TearDown();
        runs.clear();
        sessions.reset();
        library.reset();
    }
    void createMachine(const std::string& name) {
        const auto config = writeMachineConfig(folder / (name + ".zelk"), name, {});
        identities.push_back(config.general.id);
        SerialPort console;
        console.name = "Console";
        VirtualMachineConfig served;
        served.serialPorts = {console};
        onMainIfServing([&] { context->configs[name] = served; });
    }
    // The run `run` of the machine `name` begins under `token`, and the server is told, as
    // the application's run-time managers do.
    void startRun(const std::string& name, int run, const std::string& token) {
        auto& started = runs[run];
        started.token = token;
        started.machine = std::make_shared<FakeLiveMachine>(token);
        started.machine->setInjectHook([](const std::string&) {});
        started.machine->setJpegHook([run, count = std::make_shared<int>(0)](
                                         double, ImageDataCompletion completion) {
            completion(std::vector<std::uint8_t>{0xFF, 0xD8, static_cast<std::uint8_t>(run),
                                                 static_cast<std::uint8_t>(++*count)});
        });
        SerialPort console;
        console.name = "Console";
        started.console = std::make_unique<GuestConsole>(*started.machine, console);
        onMainIfServing([&] {
            context->machines[name] = {token, {console}, 1, {}};
            context->live[name] = started.machine;
            context->states[name] = MachineState::running;
            context->runsChanged();
        });
    }
    // The run ends: its manager and its serial ports go, and the server is told, as the
    // application's do.
    void stopRun(const std::string& name, int run) {
        onMainIfServing([&] {
            context->machines.erase(name);
            context->live.erase(name);
            context->states.erase(name);
            context->runsChanged();
        });
        runs[run].machine->setTerminalPipes({});
        runs[run].console.reset();
    }
    static std::string runToken(int run) { return "run-" + std::to_string(run); }

    // Runs `begin` on the main thread and waits for the outcome it hands to its answer; an
    // outcome that does not come within the limit fails.
    Outcome onMainUntilAnswered(
        const std::function<void(std::function<void(const Outcome&)>)>& begin,
        const std::string& what) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto answered = promise->get_future();
        onMain([&] { begin([promise](const Outcome& outcome) { promise->set_value(outcome); }); });
        if (answered.wait_for(kServerLimit) != std::future_status::ready) {
            RC_FAIL(what + " did not end within 5 s");
        }
        // The work that answered has ended, and let go of the machine's lease.
        onMain([] {});
        return answered.get();
    }
    // A start as a window's Start makes it (source ui) or a remote request (remote): the
    // manager is asked whether it can start, then starts; the outcome of the start.
    Outcome startThrough(VirtualMachineManager& manager, OperationSource source) {
        return onMainUntilAnswered(
            [&manager, source](std::function<void(const Outcome&)> answer) {
                if (!manager.checkCanStart(source == OperationSource::remote)) {
                    answer(Outcome::failure("not ready to start"));
                    return;
                }
                manager.startWithAutoSnapshot({}, {}, {}, source);
                if (!manager.whenStartEnds(answer)) answer(Outcome::failure("no start under way"));
            },
            "the start of " + manager.name());
    }
    // A stop as a window's Stop makes it (quiet: a remote request's).
    Outcome stopThrough(VirtualMachineManager& manager, bool quiet) {
        return onMainUntilAnswered(
            [&manager, quiet](std::function<void(const Outcome&)> answer) {
                if (!manager.checkCanStop(quiet)) {
                    answer(Outcome::failure("not allowed to stop"));
                    return;
                }
                manager.stop([answer] { answer(Outcome::ok()); }, quiet,
                             [answer] { answer(Outcome::failure("the stop failed")); });
            },
            "the stop of " + manager.name());
    }
    std::string runTokenOf(const VirtualMachineManager& manager) {
        std::string token;
        onMain([&] { token = manager.runToken(); });
        return token;
    }
    // The run the window's manager began becomes the machine's current run, under the
    // manager's own token, which no earlier run had.
    void beganWindowRun(int window, const std::string& name, int run) {
        const std::string token = runTokenOf(*managers[window]);
        RC_ASSERT(!token.empty());
        for (const auto& [number, earlier] : runs) RC_ASSERT(earlier.token != token);
        startRun(name, run, token);
    }
    // The window's manager ended its run: it names none, and the server is told.
    void endedWindowRun(int window, const std::string& name, int run) {
        RC_ASSERT(runTokenOf(*managers[window]).empty());
        stopRun(name, run);
    }
    void startWindowRun(int window, const std::string& name, int run, OperationSource source) {
        RC_ASSERT(startThrough(*managers[window], source).success);
        beganWindowRun(window, name, run);
    }
    void stopWindowRun(int window, const std::string& name, int run, bool quiet) {
        RC_ASSERT(stopThrough(*managers[window], quiet).success);
        endedWindowRun(window, name, run);
    }
    // A suspend as a remote request makes it: the emulator saves the machine and exits, and
    // the run ends with it.
    void suspendWindowRun(int window, const std::string& name, int run) {
        VirtualMachineManager& manager = *managers[window];
        const Outcome suspended = onMainUntilAnswered(
            [&manager](std::function<void(const Outcome&)> answer) {
                if (!manager.checkCanSuspend(true)) {
                    answer(Outcome::failure("not allowed to suspend"));
                    return;
                }
                manager.whenSuspendEnds(answer);
                manager.suspend({}, true);
            },
            "the suspend of " + manager.name());
        RC_ASSERT(suspended.success);
        endedWindowRun(window, name, run);
    }

    // The library's names as the server reads them, for the log sockets.
    void listMachines(const Model& model) {
        std::vector<std::string> names;
        for (const auto& [name, machine] : model.machines) names.push_back(name);
        onMainIfServing([&] { context->library = names; });
    }

    // Runs `work` on the main thread once the server runs, else now; while the main queue is
    // held, the test is the main thread and runs it now.
    void onMainIfServing(const std::function<void()>& work) {
        if (pump && !mainHeld) {
            onMain(work);
        } else {
            work();
        }
    }
    // While it lives, the main queue runs nothing and the test is its main thread: what the
    // server posts there waits until it ends.
    class MainHeld {
    public:
        explicit MainHeld(RunBindingState& sut) : sut_(sut) {
            sut_.pump->hold(true);
            sut_.mainHeld = true;
        }
        ~MainHeld() {
            sut_.mainHeld = false;
            sut_.pump->hold(false);
        }
        MainHeld(const MainHeld&) = delete;
        MainHeld& operator=(const MainHeld&) = delete;

    private:
        RunBindingState& sut_;
    };
    // Types a key on an input channel and waits until the server took it in (its ping, sent
    // after it, is answered); the key.
    std::string typeKey(WebSocketTestClient& client) {
        const std::string key =
            R"({"type":"keydown","key":"key-)" + std::to_string(++typed) + "\"}";
        client.sendText(key);
        client.sendText(R"({"type":"ping","t":1})");
        RC_ASSERT(client.nextOf(Kind::text, kServerLimit).has_value());
        return key;
    }
    // The runs the key was delivered to, once what the server posted to the main queue ran.
    std::set<int> runsTyped(const std::string& key) {
        onMain([] {});
        onMain([] {});
        std::set<int> found;
        for (const auto& [run, started] : runs) {
            const auto injected = started.machine->injected();
            if (std::find(injected.begin(), injected.end(), key) != injected.end()) {
                found.insert(run);
            }
        }
        return found;
    }

    std::filesystem::path folder;
    std::unique_ptr<BrennixManager> library;
    std::unique_ptr<SessionManager> sessions;
    boost::signals2::scoped_connection guard;
    std::map<int, FakeRun> runs;
    // The configuration's id of each machine the model numbers.
    std::vector<common::UUID> identities;
    std::vector<std::string> secrets;
    std::vector<std::string> webTokens;
    std::vector<std::unique_ptr<WebSocketTestClient>> clients;
    // Whether the client at the same index was seen closed.
    std::vector<bool> closed;
    std::vector<VirtualMachineConfig> windows;
    // The run-time manager each window built for the configuration it opened, on one queue.
    std::shared_ptr<MachineQueue> machineQueue = std::make_shared<MachineQueue>("windows");
    std::vector<std::shared_ptr<VirtualMachineManager>> managers;
    // The snapshot store each window made when it opened, as the snapshots window does.
    std::vector<std::shared_ptr<SnapshotManager>> windowStores;
    int typed = 0;
    bool mainHeld = false;
};

using Sut = RunBindingState;
using Command = rc::state::Command<Model, Sut>;

std::string tokenId(int index) { return "T" + std::to_string(index); }
std::string secretOf(int index, int version) {
    return "secret-" + std::to_string(index) + "-" + std::to_string(version);
}

// Writes the model's tokens to the store, as the token routes do.
void writeTokens(const Model& model) {
    std::vector<ScopedToken> tokens;
    for (std::size_t index = 0; index < model.tokens.size(); ++index) {
        const TokenModel& token = model.tokens[index];
        if (token.revoked) continue;
        ScopedToken stored;
        stored.tokenId = tokenId(static_cast<int>(index));
        stored.secret = secretOf(static_cast<int>(index), token.secretVersion);
        stored.label = stored.tokenId;
        stored.vmNames.assign(token.machines.begin(), token.machines.end());
        stored.scope = token.admin ? ScopedToken::Scope::admin : ScopedToken::Scope::operator_;
        stored.isActive = token.active;
        if (token.expired) stored.expiresAt = std::chrono::system_clock::now() - 1h;
        tokens.push_back(stored);
    }
    RC_ASSERT(UserDefaultManager::shared().setScopedTokens(tokens).success);
}

std::string masterOf(int version) {
    return version == 0 ? std::string() : "4D1C0E5A-0000-4000-8000-00000000000" + std::to_string(version % 10);
}

std::string credentialName(int credential) {
    return credential < 0 ? "the master token" : tokenId(credential);
}

// What the channel is and what it was opened with.
std::string describeChannel(const Model& model, int index) {
    const ChannelModel& channel = model.channels[index];
    std::string text = "channel " + std::to_string(index) + " (" + channelName(channel.kind) +
                       " of " + channel.machine;
    if (channel.kind != Channel::logs) {
        text +=
            ", run " + std::to_string(channel.run) + ", web token " + std::to_string(channel.grant);
    }
    return text + " under " + credentialName(model.credentialOf(channel)) + ")";
}

// Why the model closed the channel: what its credential has become, or that its run ended.
std::string whyEnded(const Model& model, const ChannelModel& channel) {
    const int credential = model.credentialOf(channel);
    if (!model.accessHolds(channel)) {
        if (credential < 0) return "the master token was changed";
        const TokenModel& token = model.tokens[credential];
        const std::string name = tokenId(credential);
        if (token.revoked) return name + " was revoked";
        if (!token.active) return name + " is disabled";
        if (token.expired) return name + " has expired";
        const int version =
            channel.kind == Channel::logs ? channel.version : model.grants[channel.grant].version;
        if (token.secretVersion != version) return name + " has a new secret";
        if (!token.machines.contains(channel.machine)) {
            return name + " no longer covers " + channel.machine;
        }
        return name + " was narrowed to the operator scope";
    }
    const auto machine = model.machines.find(channel.machine);
    const bool runs = machine != model.machines.end() && machine->second.run.has_value();
    return "its run ended (" + channel.machine +
           (runs ? " runs " + std::to_string(*machine->second.run) : std::string(" does not run")) +
           ")";
}

// What a step shows of itself.
std::string shown(const Command& step) {
    std::ostringstream text;
    step.show(text);
    return text.str();
}

// After every step: the channels the model closed are closed by the server (a close that does
// not come within the limit fails, naming the channel, the step and what ended its access).
void checkChannels(const Model& model, Sut& sut, const Command& step) {
    for (std::size_t index = 0; index < model.channels.size(); ++index) {
        const ChannelModel& channel = model.channels[index];
        auto& client = *sut.clients[index];
        if (channel.open || sut.closed[index]) continue;
        // Refused at its upgrade: nothing to close.
        if (!client.connected()) continue;
        const auto end = std::chrono::steady_clock::now() + kServerLimit;
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < end) {
            const auto event = client.next(std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()));
            if (!event) break;
            closed = event->kind == Kind::close || event->kind == Kind::end;
        }
        if (!closed) {
            RC_FAIL(describeChannel(model, static_cast<int>(index)) + " is still open " +
                    std::to_string(kServerLimit.count()) + " s after \"" + shown(step) +
                    "\", though " + whyEnded(model, channel));
        }
        sut.closed[index] = true;
    }
}

// After every step: each machine's current run in the server's context is the one the model
// gives it, a machine the model has stopped has none, and a window's manager runs exactly when
// the model has its machine run through that window.
void checkRuns(const Model& model, Sut& sut) {
    std::map<std::string, std::string> current;
    std::vector<bool> running;
    sut.onMain([&] {
        for (const auto& [name, machine] : sut.context->machines) {
            current[name] = machine.webSessionToken;
        }
        for (const auto& manager : sut.managers) {
            running.push_back(manager->state() == MachineState::running);
        }
    });
    std::map<std::string, std::string> expected;
    std::set<int> windowsRunning;
    for (const auto& [name, machine] : model.machines) {
        if (machine.run) expected[name] = sut.runs.at(*machine.run).token;
        if (machine.runWindow) windowsRunning.insert(*machine.runWindow);
    }
    RC_ASSERT(current == expected);
    for (std::size_t window = 0; window < running.size(); ++window) {
        RC_ASSERT(running[window] == windowsRunning.contains(static_cast<int>(window)));
    }
}

// --- Commands

// Handed to each command beside the model by a generator aimed at the channels: the command
// takes its choices from what the model has (its open channels, live credentials, current web
// tokens, running machines), so that most of the steps made are ones the model allows.
struct AimedAtChannels {};

// One of `choices`, or `otherwise` when there are none.
template <typename T>
T oneOf(const std::vector<T>& choices, T otherwise) {
    return choices.empty() ? otherwise : *rc::gen::elementOf(choices);
}

// One of the channels of these kinds that the model has open; -1 when there is none.
int openChannelOf(const Model& model, std::initializer_list<Channel> kinds) {
    std::vector<int> open;
    for (std::size_t index = 0; index < model.channels.size(); ++index) {
        const ChannelModel& channel = model.channels[index];
        if (channel.open && std::find(kinds.begin(), kinds.end(), channel.kind) != kinds.end()) {
            open.push_back(static_cast<int>(index));
        }
    }
    return oneOf(open, -1);
}

// A credential (-1: the master token) that covers `machine` now: three times in four a scoped
// token when one does, so that the channels opened with it have a token to be narrowed or
// disabled under them.
int liveCredential(const Model& model, const std::string& machine) {
    std::vector<int> scoped;
    for (int token = 0; token < static_cast<int>(model.tokens.size()); ++token) {
        if (model.covers(token, model.version(token), machine, false)) scoped.push_back(token);
    }
    return !scoped.empty() && *rc::gen::weightedElement<bool>({{3, true}, {1, false}})
               ? *rc::gen::elementOf(scoped)
               : -1;
}

struct ChangeToken : Command {
    enum class Change { create, revoke, disable, narrowMachines, narrowScope, rotate, expire };
    Change change = *rc::gen::element(Change::create, Change::revoke, Change::disable,
                                      Change::narrowMachines, Change::narrowScope, Change::rotate,
                                      Change::expire);
    int token = *rc::gen::inRange(0, 3);
    std::vector<std::string> machines =
        *rc::gen::container<std::vector<std::string>>(2, rc::gen::elementOf(kNames));
    bool admin = *rc::gen::arbitrary<bool>();
    // The machine a narrowing takes from the token's list (its first when the list has not
    // this one).
    std::string dropped = *rc::gen::elementOf(kNames);

    ChangeToken() = default;
    // Three times in four, while a channel open now rests on a scoped token, a change that
    // ends that channel's access: mostly the token narrowed to leave out the channel's machine,
    // narrowed to the operator scope, or disabled. Else a change of a token the model has and
    // did not revoke; a token made is named by the number it gets.
    ChangeToken(const Model& model, AimedAtChannels) {
        const std::vector<int> held = model.openUnderTokens();
        if (!held.empty() && *rc::gen::weightedElement<bool>({{3, true}, {1, false}})) {
            const ChannelModel& channel = model.channels[*rc::gen::elementOf(held)];
            token = model.credentialOf(channel);
            dropped = channel.machine;
            change = *rc::gen::weightedElement<Change>({{4, Change::narrowMachines},
                                                        {3, Change::narrowScope},
                                                        {4, Change::disable},
                                                        {1, Change::revoke},
                                                        {1, Change::rotate},
                                                        {1, Change::expire}});
            return;
        }
        std::vector<int> kept;
        for (int index = 0; index < static_cast<int>(model.tokens.size()); ++index) {
            if (!model.tokens[index].revoked) kept.push_back(index);
        }
        // With no channel under a token, three times in four a token is made while there is
        // room, over a running machine most often.
        if (model.tokens.size() < 3 && *rc::gen::weightedElement<bool>({{3, true}, {1, false}})) {
            change = Change::create;
        }
        if (change == Change::create) machines[0] = oneOf(model.names(true), machines[0]);
        token =
            change == Change::create ? static_cast<int>(model.tokens.size()) : oneOf(kept, token);
    }

    void checkPreconditions(const Model& model) const override {
        if (change == Change::create) {
            RC_PRE(model.tokens.size() < 3);
        } else {
            RC_PRE(token < static_cast<int>(model.tokens.size()));
            RC_PRE(!model.tokens[token].revoked);
        }
    }
    void apply(Model& model) const override {
        if (change == Change::create) {
            model.tokens.push_back({0, {machines.begin(), machines.end()}, admin});
            return;
        }
        TokenModel& changed = model.tokens[token];
        switch (change) {
            case Change::revoke: changed.revoked = true; break;
            case Change::disable: changed.active = false; break;
            case Change::narrowMachines:
                if (changed.machines.erase(dropped) == 0 && !changed.machines.empty()) {
                    changed.machines.erase(changed.machines.begin());
                }
                break;
            case Change::narrowScope: changed.admin = false; break;
            case Change::rotate: ++changed.secretVersion; break;
            case Change::expire: changed.expired = true; break;
            case Change::create: break;
        }
        model.closeEnded();
    }
    void run(const Model& model, Sut& sut) const override {
        Model next = model;
        apply(next);
        writeTokens(next);
        // An expiry is marked by no event: the regular look finds it.
        if (change == Change::expire) {
            sut.onMain([&] { sut.mainQueue.advance(1s); });
        }
        checkChannels(next, sut, *this);
    }
    void show(std::ostream& os) const override {
        const char* names[] = {"create", "revoke", "disable", "narrow machines", "narrow scope",
                               "rotate", "expire"};
        os << "token " << names[static_cast<int>(change)];
        // A token made is numbered by the tokens made before it.
        if (change != Change::create) os << " T" << token;
        if (change == Change::create) {
            os << " over";
            for (const auto& name : machines) os << " " << name;
            os << (admin ? " admin" : " operator");
        }
        if (change == Change::narrowMachines) {
            os << " leaving out " << dropped << " (else its first)";
        }
    }
};

struct ChangeMaster : Command {
    void checkPreconditions(const Model& model) const override { RC_PRE(model.masterVersion < 9); }
    void apply(Model& model) const override {
        ++model.masterVersion;
        model.closeEnded();
    }
    void run(const Model& model, Sut& sut) const override {
        // Edited by hand: the group file replaced as an editor saves it.
        const auto path = common::GroupUserDefaultManager::shared().path();
        nlohmann::json group;
        std::ifstream(path) >> group;
        // Every edit has the size of the one before.
        group["cliToken"] = masterOf(model.masterVersion + 1);
        const auto edited = path.string() + ".edited";
        std::ofstream(edited) << group.dump(2);
        std::filesystem::rename(edited, path);
        Model next = model;
        apply(next);
        checkChannels(next, sut, *this);
    }
    void show(std::ostream& os) const override { os << "master token edited"; }
};

struct ChangeMachine : Command {
    // swap: `name` is renamed to `newName`, then another machine to `name`. suspend and
    // resume: of a run a window's manager runs, through that manager.
    enum class Change {
        stop,
        start,
        quickRestart,
        rename,
        remove,
        recreate,
        swap,
        suspend,
        resume
    };
    // Stops and the changes of names come more often than starts, so that windows see their
    // machine's name pass to another machine within the bounded sequences.
    Change change = *rc::gen::weightedElement<Change>({{3, Change::stop},
                                                       {1, Change::start},
                                                       {1, Change::quickRestart},
                                                       {2, Change::rename},
                                                       {2, Change::remove},
                                                       {2, Change::recreate},
                                                       {3, Change::swap},
                                                       {3, Change::suspend},
                                                       {4, Change::resume}});
    std::string name = *rc::gen::elementOf(kNames);
    std::string newName = *rc::gen::elementOf(kNames);
    // In a quick restart: an open input channel of the run on which a key is typed just before
    // the run ends, and which the server carries to the machine only after the next run began;
    // -1: none.
    int typedOn = -1;

    ChangeMachine() = default;
    // As the default, but a resume is of a machine the model has suspended, when there is one.
    explicit ChangeMachine(const Model& model) {
        if (change != Change::resume) return;
        for (const auto& [candidate, machine] : model.machines) {
            if (machine.suspendedIn) name = candidate;
        }
    }
    // Starts and quick restarts come more often than the other changes, so that channels have
    // runs to open on and to outlive; the machine is one the change can be made to. A quick
    // restart is made, when one is open, to the machine of an input channel, typed on across
    // the restart.
    ChangeMachine(const Model& model, AimedAtChannels) {
        change = *rc::gen::weightedElement<Change>({{2, Change::stop},
                                                    {3, Change::start},
                                                    {6, Change::quickRestart},
                                                    {1, Change::rename},
                                                    {1, Change::remove},
                                                    {1, Change::recreate},
                                                    {1, Change::swap}});
        const bool running = change == Change::stop || change == Change::quickRestart;
        name = oneOf(change == Change::recreate ? model.freeNames() : model.names(running), name);
        newName = oneOf(model.freeNames(), newName);
        if (change == Change::quickRestart) typedOn = openChannelOf(model, {Channel::input});
        if (typedOn >= 0) name = model.channels[typedOn].machine;
    }

    void checkPreconditions(const Model& model) const override {
        const auto found = model.machines.find(name);
        if (typedOn >= 0) {
            RC_PRE(change == Change::quickRestart &&
                   typedOn < static_cast<int>(model.channels.size()));
            const ChannelModel& typed = model.channels[typedOn];
            RC_PRE(typed.kind == Channel::input && typed.open && typed.machine == name);
            RC_PRE(found != model.machines.end() && found->second.run == typed.run &&
                   !found->second.runWindow);
        }
        // A suspended machine is resumed, and nothing else here.
        RC_PRE(found == model.machines.end() || !found->second.suspendedIn ||
               change == Change::resume);
        switch (change) {
            case Change::stop:
            case Change::quickRestart:
                RC_PRE(found != model.machines.end() && found->second.run.has_value());
                break;
            case Change::suspend:
                RC_PRE(found != model.machines.end() && found->second.run.has_value() &&
                       found->second.runWindow.has_value());
                break;
            case Change::resume:
                RC_PRE(found != model.machines.end() && found->second.suspendedIn.has_value());
                break;
            case Change::start:
                RC_PRE(found != model.machines.end() && !found->second.run.has_value());
                break;
            case Change::rename:
                RC_PRE(found != model.machines.end() && !found->second.run.has_value());
                RC_PRE(!model.machines.contains(newName));
                break;
            case Change::remove:
                RC_PRE(found != model.machines.end() && !found->second.run.has_value());
                break;
            case Change::recreate: RC_PRE(found == model.machines.end()); break;
            case Change::swap:
                RC_PRE(found != model.machines.end() && !found->second.run.has_value());
                RC_PRE(!model.machines.contains(newName));
                RC_PRE(other(model).has_value());
                break;
        }
    }
    // The machine that comes to bear `name` in a swap: the first other stopped one.
    std::optional<std::string> other(const Model& model) const {
        for (const auto& [candidate, machine] : model.machines) {
            if (candidate != name && !machine.run && !machine.suspendedIn) return candidate;
        }
        return std::nullopt;
    }
    static void renameInModel(Model& model, const std::string& from, const std::string& to) {
        model.machines[to] = model.machines.at(from);
        model.machines.erase(from);
        // The tokens follow the machine's name.
        for (auto& token : model.tokens) {
            if (token.machines.erase(from) > 0) token.machines.insert(to);
        }
    }
    void apply(Model& model) const override {
        switch (change) {
            case Change::stop:
                model.machines[name].run.reset();
                model.machines[name].runWindow.reset();
                break;
            case Change::start: model.machines[name].run = model.nextRun++; break;
            // A run of a window's manager is restarted by that manager.
            case Change::quickRestart: model.machines[name].run = model.nextRun++; break;
            case Change::suspend: {
                MachineModel& machine = model.machines[name];
                machine.suspendedIn = machine.runWindow;
                machine.run.reset();
                machine.runWindow.reset();
                break;
            }
            case Change::resume: {
                MachineModel& machine = model.machines[name];
                machine.run = model.nextRun++;
                machine.runWindow = machine.suspendedIn;
                machine.suspendedIn.reset();
                break;
            }
            case Change::rename:
                renameInModel(model, name, newName);
                break;
            case Change::swap: {
                const std::string second = *other(model);
                renameInModel(model, name, newName);
                renameInModel(model, second, name);
                break;
            }
            case Change::remove:
                model.machines.erase(name);
                for (auto& token : model.tokens) {
                    token.machines.erase(name);
                    if (token.machines.empty()) token.active = false;
                }
                break;
            case Change::recreate: model.machines[name] = {model.nextIdentity++, std::nullopt}; break;
        }
        model.closeEnded();
    }
    void run(const Model& model, Sut& sut) const override {
        // A run a window's manager runs is stopped and started again through that manager, as
        // a remote request does.
        const auto found = model.machines.find(name);
        const int window = found != model.machines.end() ? found->second.runWindow.value_or(-1) : -1;
        switch (change) {
            case Change::stop:
                if (window >= 0) {
                    sut.stopWindowRun(window, name, *found->second.run, true);
                } else {
                    sut.stopRun(name, *found->second.run);
                }
                break;
            case Change::start:
                sut.startRun(name, model.nextRun, Sut::runToken(model.nextRun));
                break;
            case Change::suspend:
                sut.suspendWindowRun(window, name, *found->second.run);
                break;
            case Change::resume:
                sut.startWindowRun(*found->second.suspendedIn, name, model.nextRun,
                                   OperationSource::remote);
                break;
            case Change::quickRestart:
                if (window >= 0) {
                    sut.stopWindowRun(window, name, *found->second.run, true);
                    sut.startWindowRun(window, name, model.nextRun, OperationSource::remote);
                } else if (typedOn >= 0) {
                    // The server takes the key in while the run still runs; the main queue, held,
                    // carries it to the machine once the run ended and the next began, before
                    // the client, busy, has seen its channel close: it reaches neither run.
                    auto& client = *sut.clients[typedOn];
                    std::set<int> typedInto;
                    {
                        std::shared_ptr<void> busy;
                        std::string key;
                        {
                            Sut::MainHeld held(sut);
                            key = sut.typeKey(client);
                            busy = client.pause();
                            sut.stopRun(name, *found->second.run);
                            sut.startRun(name, model.nextRun, Sut::runToken(model.nextRun));
                        }
                        typedInto = sut.runsTyped(key);
                    }
                    RC_ASSERT(typedInto.empty());
                } else {
                    sut.stopRun(name, *found->second.run);
                    sut.startRun(name, model.nextRun, Sut::runToken(model.nextRun));
                }
                break;
            case Change::rename:
                RC_ASSERT(sut.library->renameVirtualMachine(name, newName).success);
                break;
            case Change::remove:
                RC_ASSERT(
                    sut.library->deleteVirtualMachine(MachineTarget::resolvedNow(name)).success);
                break;
            case Change::recreate: sut.createMachine(name); break;
            case Change::swap:
                RC_ASSERT(sut.library->renameVirtualMachine(name, newName).success);
                RC_ASSERT(sut.library->renameVirtualMachine(*other(model), name).success);
                break;
        }
        Model next = model;
        apply(next);
        sut.listMachines(next);
        checkRuns(next, sut);
        checkChannels(next, sut, *this);
    }
    void show(std::ostream& os) const override {
        const char* names[] = {"stop",      "start", "quick restart", "rename", "delete",
                               "re-create", "swap",  "suspend",       "resume"};
        os << names[static_cast<int>(change)] << " " << name;
        if (change == Change::rename || change == Change::swap) os << " to " << newName;
        if (typedOn >= 0) os << ", a key typed across it on channel " << typedOn;
    }
};

// A web token handed out for the machine's current run, as "/vm/webtoken" does for a
// credential that covers the machine.
struct HandOut : Command {
    int credential = *rc::gen::inRange(-1, 3);
    std::string name = *rc::gen::elementOf(kNames);

    HandOut() = default;
    // For a running machine, to a credential that covers it.
    HandOut(const Model& model, AimedAtChannels) {
        name = oneOf(model.names(true), name);
        credential = liveCredential(model, name);
    }

    void checkPreconditions(const Model& model) const override {
        RC_PRE(credential < static_cast<int>(model.tokens.size()));
        const auto found = model.machines.find(name);
        RC_PRE(found != model.machines.end() && found->second.run.has_value());
        RC_PRE(model.covers(credential, model.version(credential), name, false));
    }
    void apply(Model& model) const override {
        const bool admin = credential < 0 || model.tokens[credential].admin;
        model.grants.push_back(
            {credential, model.version(credential), admin, name, *model.machines.at(name).run});
    }
    void run(const Model& model, Sut& sut) const override {
        std::optional<ScopedToken> scoped;
        std::string secret = common::GroupUserDefaultManager::shared().cliToken();
        if (credential >= 0) {
            scoped = UserDefaultManager::shared().scopedTokenForId(tokenId(credential));
            RC_ASSERT(scoped.has_value());
            secret = scoped->secret;
        }
        const int run = *model.machines.at(name).run;
        sut.webTokens.push_back(sut.context->webTokenGuard.handOut(
            name, sut.runs.at(run).token, WebAccess::of(secret, scoped, std::nullopt)));
    }
    void show(std::ostream& os) const override {
        os << "web token of " << name << " for " << (credential < 0 ? "master" : tokenId(credential));
    }
};

struct Open : Command {
    Channel kind = *rc::gen::element(Channel::console, Channel::screen, Channel::input,
                                     Channel::logs, Channel::ssh);
    int grant = *rc::gen::inRange(0, 8);
    int credential = *rc::gen::inRange(-1, 3);
    std::string name = *rc::gen::elementOf(kNames);

    Open() = default;
    // Mostly a channel that carries keys or pictures. Four times in five with access that
    // holds: a web token handed out for its machine's current run under a credential that still
    // covers it, or a log socket's credential that covers its machine; else with any web token
    // handed out so far, or any credential.
    Open(const Model& model, AimedAtChannels) {
        kind = *rc::gen::weightedElement<Channel>({{2, Channel::console},
                                                   {2, Channel::screen},
                                                   {3, Channel::input},
                                                   {1, Channel::logs},
                                                   {1, Channel::ssh}});
        const bool live = *rc::gen::weightedElement<bool>({{4, true}, {1, false}});
        // Three times in four a web token handed out under a scoped token, when there is one.
        const bool scoped = *rc::gen::weightedElement<bool>({{3, true}, {1, false}});
        std::vector<int> grants;
        std::vector<int> scopedGrants;
        for (int index = 0; index < static_cast<int>(model.grants.size()); ++index) {
            const GrantModel& granted = model.grants[index];
            if (!live ||
                (model.grantHolds(granted) && model.runIsCurrent(granted.machine, granted.run))) {
                grants.push_back(index);
                if (granted.credential >= 0) scopedGrants.push_back(index);
            }
        }
        grant = oneOf(scoped && !scopedGrants.empty() ? scopedGrants : grants, -1);
        name = oneOf(model.names(true), name);
        if (live) credential = liveCredential(model, name);
    }

    bool accepted(const Model& model) const {
        if (kind == Channel::logs) {
            return model.covers(credential, model.version(credential), name, false);
        }
        const GrantModel& granted = model.grants[grant];
        return model.grantHolds(granted) && model.runIsCurrent(granted.machine, granted.run);
    }
    void checkPreconditions(const Model& model) const override {
        RC_PRE(model.channels.size() < 12);
        if (kind == Channel::logs) {
            RC_PRE(credential < static_cast<int>(model.tokens.size()));
            // A name no machine bears may still name a log source (records left under an old
            // name): what the logs route makes of it is not this test's question.
            RC_PRE(model.machines.contains(name));
        } else {
            RC_PRE(grant >= 0 && grant < static_cast<int>(model.grants.size()));
        }
    }
    void apply(Model& model) const override {
        ChannelModel channel;
        channel.kind = kind;
        channel.open = accepted(model);
        if (kind == Channel::logs) {
            channel.machine = name;
            channel.credential = credential;
            channel.version = model.version(credential);
        } else {
            channel.grant = grant;
            channel.machine = model.grants[grant].machine;
            channel.run = model.grants[grant].run;
        }
        model.channels.push_back(channel);
    }
    void run(const Model& model, Sut& sut) const override {
        std::string target;
        if (kind == Channel::logs) {
            const std::string secret =
                credential < 0 ? common::GroupUserDefaultManager::shared().cliToken()
                               : secretOf(credential, model.tokens[credential].secretVersion);
            target = "/ws/logs/" + name + "?token=" + secret;
        } else {
            const std::string& machine = model.grants[grant].machine;
            target = std::string("/ws/") + channelName(kind) + "/" + machine +
                     (kind == Channel::console ? "/0" : "") + "?token=" + sut.webTokens[grant];
        }
        auto client = sut.open(target);
        // Every channel, a log socket included, is refused before it is upgraded.
        RC_ASSERT(client->connected() == accepted(model));
        // The server looks at the accesses again as a channel opens, on the main thread: that
        // look is over before the next step, so that a later change is judged by the news it
        // gives, not by this look.
        sut.onMain([] {});
        sut.clients.push_back(std::move(client));
        sut.closed.push_back(false);
    }
    void show(std::ostream& os) const override {
        os << "open " << channelName(kind);
        if (kind == Channel::logs) {
            os << " of " << name << " with " << (credential < 0 ? "master" : tokenId(credential));
        } else {
            os << " with web token " << grant;
        }
    }
};

// A key typed on an open input or console channel reaches its own run exactly when the model
// says the channel reaches it, and no other run ever.
struct Type : Command {
    int channel = *rc::gen::inRange(0, 12);

    Type() = default;
    Type(const Model& model, AimedAtChannels)
        : channel(openChannelOf(model, {Channel::input, Channel::console})) {}

    void checkPreconditions(const Model& model) const override {
        RC_PRE(channel >= 0 && channel < static_cast<int>(model.channels.size()));
        const ChannelModel& typedOn = model.channels[channel];
        RC_PRE(typedOn.kind == Channel::input || typedOn.kind == Channel::console);
        RC_PRE(typedOn.open);
    }
    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override {
        const ChannelModel& typedOn = model.channels[channel];
        auto& client = *sut.clients[channel];
        const bool reaches = model.reachesRun(typedOn);
        if (typedOn.kind == Channel::input) {
            const auto typedInto = sut.runsTyped(sut.typeKey(client));
            RC_ASSERT(typedInto == (reaches ? std::set<int>{typedOn.run} : std::set<int>{}));
        } else {
            // A console whose run ended may have been closed with its ports.
            if (sut.closed[channel]) return;
            const std::string text = "key-" + std::to_string(++sut.typed);
            client.sendText(text);
            for (const auto& [run, started] : sut.runs) {
                if (!started.console) continue;
                const bool own = run == typedOn.run;
                const std::string read = started.console->reads(
                    text.size(), own && reaches ? kServerLimit : std::chrono::milliseconds(50));
                RC_ASSERT(read == (own && reaches ? text : std::string()));
            }
        }
    }
    void show(std::ostream& os) const override { os << "type on channel " << channel; }
};

// Pictures on a screen channel come from its own run only, and while it reaches its run they
// come.
struct Watch : Command {
    int channel = *rc::gen::inRange(0, 12);

    Watch() = default;
    Watch(const Model& model, AimedAtChannels) : channel(openChannelOf(model, {Channel::screen})) {}

    void checkPreconditions(const Model& model) const override {
        RC_PRE(channel >= 0 && channel < static_cast<int>(model.channels.size()));
        RC_PRE(model.channels[channel].kind == Channel::screen);
        RC_PRE(model.channels[channel].open);
    }
    void apply(Model&) const override {}
    void run(const Model& model, Sut& sut) const override {
        const ChannelModel& watched = model.channels[channel];
        auto& client = *sut.clients[channel];
        // Read until a picture of the run comes; a channel that does not reach its run is
        // watched for a while.
        const bool reaches = model.reachesRun(watched);
        const auto end = std::chrono::steady_clock::now() + (reaches ? kServerLimit : 300ms);
        bool shown = false;
        while (!(shown && reaches) && std::chrono::steady_clock::now() < end) {
            const auto event = client.next(100ms);
            if (!event) continue;
            if (event->kind != Kind::binary) continue;
            RC_ASSERT(event->data.size() >= 3u);
            RC_ASSERT(static_cast<int>(static_cast<std::uint8_t>(event->data[2])) == watched.run);
            shown = true;
        }
        if (reaches && !shown) {
            RC_FAIL("no picture of run " + std::to_string(watched.run) + " came on channel " +
                    std::to_string(channel) + " within 5 s");
        }
    }
    void show(std::ostream& os) const override { os << "watch channel " << channel; }
};

// A window opened on a machine now, acted on later.
struct OpenWindow : Command {
    std::string name = *rc::gen::elementOf(kNames);

    void checkPreconditions(const Model& model) const override {
        RC_PRE(model.machines.contains(name));
        RC_PRE(model.windows.size() < 6);
    }
    void apply(Model& model) const override {
        model.windows.push_back({name, model.machines.at(name).identity});
    }
    void run(const Model&, Sut& sut) const override {
        const auto config = sut.library->configRead(name, true);
        RC_ASSERT(config.ok());
        sut.windows.push_back(*config);
        sut.windowStores.push_back(
            std::make_shared<SnapshotManager>(sut.library->openedTarget(name), *sut.library));
        // The run-time manager the machine's window builds for the configuration it opened.
        sut.onMain([&] {
            sut.managers.push_back(VirtualMachineManager::create(
                name, MachineSpec{}, *sut.library, *config, fakeMachineServices(sut.machineQueue)));
        });
    }
    void show(std::ostream& os) const override { os << "open a window on " << name; }
};

struct WindowAction : Command {
    enum class Action { save, rename, icon, remove, snapshot, start, stop };
    // Starts and stops come three times as often as the others, so that windows opened before a
    // rename swap or a re-creation try to start within the bounded sequences.
    Action action = *rc::gen::weightedElement<Action>(
        {{1, Action::save}, {1, Action::rename}, {1, Action::icon}, {1, Action::remove},
         {1, Action::snapshot}, {3, Action::start}, {3, Action::stop}});
    int window = *rc::gen::inRange(0, 6);
    std::string newName = *rc::gen::elementOf(kNames);

    bool lands(const Model& model) const {
        const WindowModel& opened = model.windows[window];
        const auto found = model.machines.find(opened.name);
        return found != model.machines.end() && found->second.identity == opened.identity &&
               (action != Action::rename ||
                (!found->second.run && !model.machines.contains(newName))) &&
               (action != Action::remove || !found->second.run) &&
               (action != Action::start || !found->second.run) &&
               // A window stops only the run its own manager started.
               (action != Action::stop || found->second.runWindow == window);
    }
    void checkPreconditions(const Model& model) const override {
        RC_PRE(window < static_cast<int>(model.windows.size()));
        const WindowModel& opened = model.windows[window];
        const auto found = model.machines.find(opened.name);
        // The library here knows nothing of the runs, which the server's fake context holds: a
        // rename or deletion of the window's own machine is tried only while the model has it
        // stopped.
        RC_PRE((action != Action::rename && action != Action::remove) ||
               found == model.machines.end() || found->second.identity != opened.identity ||
               !found->second.run);
        // A machine that runs under another manager is one a window attaches to, not one it
        // starts: a start on the window's own machine is tried while that machine is stopped or
        // runs under the window's own manager (which refuses a second start). A start on a name
        // another machine bears now is always tried.
        RC_PRE(action != Action::start || found == model.machines.end() ||
               found->second.identity != opened.identity || !found->second.run ||
               found->second.runWindow == window);
        // A suspended machine is only resumed.
        RC_PRE(found == model.machines.end() || found->second.identity != opened.identity ||
               !found->second.suspendedIn);
    }
    void apply(Model& model) const override {
        if (!lands(model)) return;
        if (action == Action::icon) model.machines[model.windows[window].name].icon = true;
        if (action == Action::snapshot) ++model.machines[model.windows[window].name].snapshots;
        if (action == Action::start || action == Action::stop) {
            MachineModel& machine = model.machines[model.windows[window].name];
            machine.run = action == Action::start ? std::optional(model.nextRun++) : std::nullopt;
            machine.runWindow = action == Action::start ? std::optional(window) : std::nullopt;
            model.closeEnded();
            return;
        }
        if (action == Action::remove) {
            const std::string& name = model.windows[window].name;
            model.machines.erase(name);
            for (auto& token : model.tokens) {
                token.machines.erase(name);
                if (token.machines.empty()) token.active = false;
            }
            model.closeEnded();
            return;
        }
        if (action != Action::rename) return;
        WindowModel& opened = model.windows[window];
        model.machines[newName] = model.machines.at(opened.name);
        model.machines.erase(opened.name);
        for (auto& token : model.tokens) {
            if (token.machines.erase(opened.name) > 0) token.machines.insert(newName);
        }
        model.closeEnded();
    }
    void run(const Model& model, Sut& sut) const override {
        const WindowModel& opened = model.windows[window];
        auto config = sut.windows[window];
        Outcome outcome;
        const std::string note = "saved by window " + std::to_string(window);
        switch (action) {
            case Action::save:
                config.general.descr = note;
                outcome = sut.library->updateVirtualMachine(opened.name, config, sut.library->configStamp(opened.name));
                break;
            case Action::rename:
                outcome = sut.library->renameVirtualMachine(opened.name, newName, config.general.id);
                break;
            case Action::icon:
                outcome = sut.library->setBundleIcon(
                    sut.folder / (opened.name + ".zelk"),
                    RasterImage{2, 2, std::vector<std::uint8_t>(2 * 2 * 4, 90)}, config.general.id);
                break;
            case Action::remove:
                outcome = sut.library->deleteVirtualMachine(
                    MachineTarget::openedOn(opened.name, config.general.id));
                break;
            case Action::snapshot: {
                Snapshot record;
                record.id = common::UUID::random();
                record.name = note;
                outcome = sut.windowStores[window]->createSnapshot(record);
                break;
            }
            case Action::start:
                outcome = sut.startThrough(*sut.managers[window], OperationSource::ui);
                break;
            case Action::stop: outcome = sut.stopThrough(*sut.managers[window], false); break;
        }
        RC_ASSERT(outcome.success == lands(model));
        // The server is told of the run the window's manager began or ended.
        if (outcome.success && action == Action::start) {
            sut.beganWindowRun(window, opened.name, model.nextRun);
        }
        if (outcome.success && action == Action::stop) {
            sut.endedWindowRun(window, opened.name, *model.machines.at(opened.name).run);
        }
        // Every machine's bundle still holds the identity the model gives its name, and only
        // the machine the window was opened on carries what the window saved.
        Model next = model;
        apply(next);
        sut.listMachines(next);
        for (const auto& [name, machine] : next.machines) {
            const auto stored = sut.library->configRead(name, true);
            RC_ASSERT(stored.ok());
            RC_ASSERT(stored->general.id == sut.identities[machine.identity]);
            if (stored->general.descr == note) RC_ASSERT(machine.identity == opened.identity);
            // Only a machine a window gave an icon to has one.
            RC_ASSERT(std::filesystem::exists(sut.folder / (name + ".zelk") / "icon.png") ==
                      machine.icon);
            // Only the snapshots taken of the machine lie in its snapshot folder.
            int copies = 0;
            std::error_code error;
            for (const auto& entry :
                 std::filesystem::directory_iterator(sut.folder / "snapshots" / name, error)) {
                if (entry.is_directory() && !entry.path().filename().string().starts_with(".")) {
                    ++copies;
                }
            }
            RC_ASSERT(copies == machine.snapshots);
        }
        checkRuns(next, sut);
        checkChannels(next, sut, *this);
    }
    void show(std::ostream& os) const override {
        const char* names[] = {"save",  "rename", "set icon", "delete", "take a snapshot",
                               "start", "stop"};
        os << names[static_cast<int>(action)] << " in window " << window;
        if (action == Action::rename) os << " to " << newName;
    }
};

RC_GTEST_FIXTURE_PROP(RunBindingState, NothingReachesARunButThroughAChannelItsLiveAccessHolds,
                      ()) {
    static FirstFailure failed;
    discardPastTheShrinkBudget(failed);
    // A failing case ends here: the fixture is torn down before the next case, which the
    // property's own end would not do.
    try {
        // Machine changes, window openings and window actions come twice as often as the
        // others, so that windows opened before a rename swap or a re-creation act within the
        // bounded sequences.
        // While a channel open rests on a scoped token, a change of tokens aimed at it comes
        // one step in four.
        const auto generate = [](const Model& model) {
            const auto step = rc::state::gen::execOneOfWithArgs<
                ChangeToken, ChangeMaster, ChangeMachine, ChangeMachine, HandOut, Open, Type, Watch,
                OpenWindow, OpenWindow, WindowAction, WindowAction>()(model);
            if (model.openUnderTokens().empty()) return step;
            return rc::gen::weightedOneOf<std::shared_ptr<const Command>>(
                {{3, step},
                 {1, rc::state::gen::execOneOfWithArgs<ChangeToken>()(model, AimedAtChannels{})}});
        };
        rc::state::check(Model{}, *this, generate);
    } catch (...) {
        noteFailure(failed, std::current_exception());
        TearDown();
        throw;
    }
}

RC_GTEST_FIXTURE_PROP(RunBindingState,
                      KeysAndPicturesReachARunOnlyThroughAChannelItsLiveAccessHolds, ()) {
    static FirstFailure failed;
    discardPastTheShrinkBudget(failed);
    try {
        // Channel opens, keys and pictures, interleaved with what ends channels (changes of
        // tokens and of the master token, machines stopped, restarted, renamed, deleted and
        // made again); no windows. Each command picks from what the model has. While a channel
        // open rests on a scoped token, a change of tokens comes one step in three, so that
        // a token narrowed or disabled under an open channel is met in the bounded sequences.
        const auto generate = [](const Model& model) {
            const auto step = rc::state::gen::execOneOfWithArgs<
                ChangeToken, ChangeToken, ChangeMaster, ChangeMachine, ChangeMachine, HandOut,
                HandOut, Open, Open, Type, Type, Type, Watch, Watch, Watch>()(model,
                                                                              AimedAtChannels{});
            if (!model.openUnderTokens().empty()) {
                return rc::gen::weightedOneOf<std::shared_ptr<const Command>>(
                    {{2, step},
                     {1,
                      rc::state::gen::execOneOfWithArgs<ChangeToken>()(model, AimedAtChannels{})}});
            }
            // While a scoped token covers a running machine, web tokens are handed out and
            // channels opened one step in three.
            if (model.tokenCoversARun()) {
                return rc::gen::weightedOneOf<std::shared_ptr<const Command>>(
                    {{2, step},
                     {1, rc::state::gen::execOneOfWithArgs<HandOut, Open>()(model,
                                                                            AimedAtChannels{})}});
            }
            return step;
        };
        rc::state::check(Model{}, *this, generate);
    } catch (...) {
        noteFailure(failed, std::current_exception());
        TearDown();
        throw;
    }
}

}  // namespace
}  // namespace brennix::test
