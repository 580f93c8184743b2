// The run state of machines (start, stop, shutdown, pause, resume, suspend, restart, status),
// the management of one machine (web token, balloon, display, serial log, delete, clone,
// rename) and its password lock.

#include "server/routes/VMLifecycleRoutes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "common/Base64.h"
#include "common/CredentialCipher.h"
#include "common/RegularFile.h"
#include "common/StoredRead.h"
#include "common/UTF8.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/LogManager.h"
#include "core/LoggedErrorCapture.h"
#include "core/MachineLocks.h"
#include "core/MainQueue.h"
#include "core/PathNames.h"
#include "core/Secrets.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "library/MachineActions.h"
#include "library/MainWindowActions.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/virt/MachineSpec.h"
#include "runtime/VirtualMachineManager.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "server/http/RequestHandler.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "server/routes/RouteWork.h"
#include "server/routes/UnlockChallenges.h"
#include "server/routes/VMUSBRoutes.h"

namespace brennix {

using namespace machineroutes;

namespace {

// The most of a serial log one request returns: its last 16 MiB.
constexpr std::int64_t kSerialFileWindow = 16 * 1024 * 1024;
constexpr std::int64_t kMinimumBalloonMB = 256;
// Called once with an operation's answer text.
using Answer = std::function<void(std::string)>;

using Action = void (*)(MainWindowActions& view, const std::string& name);

// What the action routes share: the checks every one of them makes. Answers the machine's
// listed name, or the refusal.
std::variant<std::string, std::pair<std::string, BrennixManager*>> checkMachine(
    const OptionalText& name, const std::string& failurePrefix) {
    using Result = std::variant<std::string, std::pair<std::string, BrennixManager*>>;
    if (!name) return Result(std::in_place_index<0>, errorReply("Missing VM name"));
    BrennixManager* library = mainLibrary();
    if (!library) return Result(std::in_place_index<0>, errorReply(failurePrefix + *name));
    const auto listed = listedName(*library, *name);
    if (!listed) return Result(std::in_place_index<0>, errorReply(missingMachineMessage(*name)));
    return Result(std::in_place_index<1>, std::make_pair(*listed, library));
}

// Queues the main window's action for the machine as a work item of its own; the main window
// is looked up again when it runs.
void queueAction(const std::string& name, Action action) {
    MainQueue::shared().post([name, action] {
        if (MainWindowActions* view = mainView()) action(*view, name);
    });
}

// The common shape of stop, shutdown, pause, suspend and restart: the machine must be running.
std::string runningMachineAction(const OptionalText& name, const std::string& failurePrefix,
                                 Action action, const std::string& successPrefix) {
    auto checked = checkMachine(name, failurePrefix);
    if (auto* refusal = std::get_if<std::string>(&checked)) return *refusal;
    const auto& [listed, library] = std::get<1>(checked);
    if (library->machineState(listed) != MachineState::running) {
        return errorReply("VM is not running");
    }
    queueAction(listed, action);
    return successReply(successPrefix + *name);
}

std::shared_ptr<VirtualMachineManager> runtimeManager(BrennixManager& library,
                                                      const std::string& name) {
    return std::dynamic_pointer_cast<VirtualMachineManager>(library.virtualMachine(name));
}

// The run-time manager of the machine a request names, or why there is none: the machine does
// not exist, or it does not run (without a library nothing is known to run).
std::variant<std::string, std::shared_ptr<VirtualMachineManager>> runningManager(
    const std::string& name) {
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("VM not running");
    const auto listed = listedName(*library, name);
    if (!listed) return errorReply(missingMachineMessage(name));
    auto manager = runtimeManager(*library, *listed);
    if (!manager) return errorReply("VM not running");
    return manager;
}

// At most the last kSerialFileWindow bytes of the file, from a line's beginning when cut, or why
// it does not read (missing when nothing is there). Bytes that are not UTF-8 are shown as
// U+FFFD, as the pages show them.
common::StoredRead<std::string> readSerialLog(const std::filesystem::path& path) {
    common::OpenedFile opened = common::openRegularFile(
        path, common::FileOpening::readingPart(kSerialFileWindow, common::LinkHandling::refuse));
    const auto failed = [&](common::ReadFailureReason reason, std::string text) {
        return common::StoredRead<std::string>(common::ReadFailure{path, reason, std::move(text)});
    };
    if (!opened) {
        if (opened.error == ENOENT)
            return failed(common::ReadFailureReason::missing, opened.failure);
        const bool regular =
            opened.error != EISDIR && opened.error != EINVAL && opened.error != ELOOP;
        return failed(regular ? common::ReadFailureReason::unreadable
                              : common::ReadFailureReason::notRegularFile,
                      opened.failure);
    }
    const FileDescriptor file = std::move(opened.descriptor);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return failed(common::ReadFailureReason::unreadable, std::strerror(errno));
    }
    const std::int64_t size = status.st_size;
    const std::int64_t start = size > kSerialFileWindow ? size - kSerialFileWindow : 0;
    std::string content(static_cast<std::size_t>(size - start), '\0');
    std::size_t read = 0;
    while (read < content.size()) {
        const ssize_t count = ::pread(file.get(), content.data() + read, content.size() - read,
                                      static_cast<off_t>(start + static_cast<std::int64_t>(read)));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return failed(common::ReadFailureReason::unreadable, std::strerror(errno));
        if (count == 0) break;
        read += static_cast<std::size_t>(count);
    }
    content.resize(read);
    if (start > 0) {
        const auto lineFeed = content.find('\n');
        content.erase(0, lineFeed == std::string::npos ? content.size() : lineFeed + 1);
    }
    return common::repairedUTF8(content);
}

}  // namespace

// --- Run state.

namespace {

// A stop ends the emulator in whatever state it is, paused or between two states included.
std::string handleVMStop(const OptionalText& name) {
    auto checked = checkMachine(name, "Failed to stop ");
    if (auto* refusal = std::get_if<std::string>(&checked)) return *refusal;
    const auto& [listed, library] = std::get<1>(checked);
    switch (library->machineState(listed)) {
        case MachineState::stopped:
        case MachineState::error:
        case MachineState::stopping:
        case MachineState::saving:
            return errorReply("VM is not running");
        default:
            break;
    }
    queueAction(listed, [](MainWindowActions& view, const std::string& machine) {
        view.stopVM(machine, true, OperationSource::remote);
    });
    return successReply("Stopped " + *name);
}

// A paused guest cannot answer the power button: the request says so instead of waiting for
// a shutdown that would come only after a resume.
std::string handleVMShutdown(const OptionalText& name) {
    if (name) {
        if (BrennixManager* library = mainLibrary()) {
            const auto listed = listedName(*library, *name);
            if (listed && library->machineState(*listed) == MachineState::paused) {
                return errorReply("VM is paused and cannot answer a shutdown request. Use 'zelk "
                                  "resume " +
                                  *name + "' first, or 'zelk stop " + *name +
                                  "' to stop it at once.");
            }
        }
    }
    return runningMachineAction(
        name, "Failed to shutdown ",
        [](MainWindowActions& view, const std::string& machine) {
            view.shutdownVM(machine, true, OperationSource::remote);
        },
        "Shutdown ");
}

std::string handleVMPause(const OptionalText& name) {
    return runningMachineAction(
        name, "Failed to pause ",
        [](MainWindowActions& view, const std::string& machine) {
            view.pauseVM(machine, OperationSource::remote);
        },
        "Paused ");
}

// The answers of one start or suspend request, one per name; the request's work ends once
// every name has one.
class PendingOutcomes {
public:
    PendingOutcomes(OptionalText names, std::function<void(const Outcome&)> ended)
        : names_(std::move(names)), ended_(std::move(ended)) {}

    bool empty() const { return slots_.empty(); }
    std::size_t addName(const std::string& name) {
        slots_.push_back({name, std::nullopt});
        return slots_.size() - 1;
    }
    void answer(std::size_t slot, std::string text) {
        if (slots_[slot].answer) return;
        slots_[slot].answer = std::move(text);
        endWhenComplete();
    }
    // Every name has been added.
    void close() {
        closed_ = true;
        endWhenComplete();
    }
    // The answer of the whole request, once every name has its own.
    std::string text() const {
        std::size_t next = 0;
        return runForNameList(names_, [&](const std::string&) {
            const auto& answer = slots_[next++].answer;
            return answer ? *answer : errorReply("The operation did not end");
        });
    }

private:
    struct Slot {
        std::string name;
        std::optional<std::string> answer;
    };

    void endWhenComplete() {
        if (!closed_ || !ended_) return;
        for (const auto& slot : slots_) {
            if (!slot.answer) return;
        }
        std::exchange(ended_, nullptr)(Outcome::ok());
    }

    OptionalText names_;
    std::vector<Slot> slots_;
    std::function<void(const Outcome&)> ended_;
    bool closed_ = false;
};

// The words of a start and of a resume, which go the same way.
struct StartWords {
    const char* ended;   // "Started"
    const char* failed;  // "Failed to start "
};
constexpr StartWords kStartWords{"Started", "Failed to start "};
constexpr StartWords kResumeWords{"Resumed", "Failed to resume "};

// Queues the main window's start of the checked machine `listed`; `answer` gets how it ended
// once QEMU runs or the start failed, with the text the machine's log got. Answers a refusal
// at once instead.
std::optional<std::string> queueStart(BrennixManager& library, const std::string& listed,
                                      const std::string& name, const StartWords& words,
                                      Answer answer) {
    // A configuration that does not load starts nothing: its failure is the answer.
    if (const auto config = library.configRead(listed, true); !config) {
        return configReadFailureReply(name, config.message());
    }
    // The run-time side's own refusal is the answer, not a success followed by nothing.
    if (MachineActions* actions = MachineActions::installed()) {
        if (auto refusal = actions->startRefusal(listed)) return errorReply(*refusal);
    }
    // Busy from the request on: nothing can take the machine before the start.
    MachineLease lease = MachineLocks::acquire(listed, MachineLocks::kStarting);
    if (!lease) return errorReply(lease.refusal());
    MainQueue::shared().post([machine = listed, name, words, lease = std::move(lease),
                              answer = std::move(answer)] {
        const MachineLocks::Scope scope(lease);
        MainWindowActions* view = mainView();
        if (view == nullptr) {
            answer(errorReply(words.failed + name));
            return;
        }
        // What the start reports before it reaches the emulator (the build, a refusal) is
        // logged on this thread.
        LoggedErrorCapture failure;
        view->startVM(machine, true, OperationSource::remote);
        const auto ended = [answer, name, words](const Outcome& outcome) {
            answer(outcome.success ? successReply(words.ended + (" " + name))
                                   : errorReply(outcome.message));
        };
        const auto manager = runtimeManager(view->library(), machine);
        if (manager && manager->whenStartEnds(ended)) return;
        if (!failure.lastError().empty()) {
            answer(errorReply(failure.lastError()));
            return;
        }
        // A machine window carries the start out (it opens onto the machine, or is asked to
        // start it): it answers with how the start ended.
        if (view->library().whenWindowStartEnds(machine, ended)) return;
        // Nothing took the start on and nothing said why: not a success.
        const std::string untold = words.failed + name + ": nothing carried the start out";
        LogManager::shared().log(machine, LogType::error, untold);
        answer(errorReply(untold));
    });
    return std::nullopt;
}

// Checks the machine and queues its start (queueStart).
std::optional<std::string> beginStart(const std::string& name, Answer answer) {
    auto checked = checkMachine(name, kStartWords.failed);
    if (auto* refusal = std::get_if<std::string>(&checked)) return *refusal;
    const auto& [listed, library] = std::get<1>(checked);
    if (library->isLocked(listed)) return errorReply(passwordProtectedMessage(name));
    const MachineState state = library->machineState(listed);
    if (state == MachineState::running) return errorReply("VM is already running");
    if (library->hasSuspendState(listed)) {
        return errorReply("VM is suspended. Please use 'zelk resume " + name +
                          "' instead of start.");
    }
    if (state == MachineState::paused) {
        return errorReply("VM is paused. Please use 'zelk resume " + name + "' instead of start.");
    }
    return queueStart(*library, listed, name, kStartWords, std::move(answer));
}

// A paused machine goes on and a suspended one is restored, as a start does it; the answer is
// how that start ended. A running machine has nothing to resume.
std::optional<std::string> beginResume(const std::string& name, Answer answer) {
    auto checked = checkMachine(name, kResumeWords.failed);
    if (auto* refusal = std::get_if<std::string>(&checked)) return *refusal;
    const auto& [listed, library] = std::get<1>(checked);
    const MachineState state = library->machineState(listed);
    if (state == MachineState::running) {
        queueAction(listed, [](MainWindowActions& view, const std::string& machine) {
            view.startVM(machine, true, OperationSource::remote);
        });
        return successReply(kResumeWords.ended + (" " + name));
    }
    if (!library->hasSuspendState(listed) && state != MachineState::paused) {
        return errorReply("VM is not paused or suspended");
    }
    return queueStart(*library, listed, name, kResumeWords, std::move(answer));
}

// The common shape of suspend and restart: the running machine's manager is asked for the
// outcome (`wait`) and the main window's action is queued; `answer` gets "<done> <name>" or
// the failure. Answers a refusal at once instead.
std::optional<std::string> beginOnRunningMachine(
    const std::string& name, const std::string& failurePrefix, const char* done,
    void (VirtualMachineManager::*wait)(std::function<void(const Outcome&)>), Action action,
    Answer answer) {
    auto checked = checkMachine(name, failurePrefix);
    if (auto* refusal = std::get_if<std::string>(&checked)) return *refusal;
    const auto& [listed, library] = std::get<1>(checked);
    const auto manager = runtimeManager(*library, listed);
    if (library->machineState(listed) != MachineState::running || !manager) {
        return errorReply("VM is not running");
    }
    ((*manager).*wait)([answer = std::move(answer), name, done](const Outcome& outcome) {
        answer(outcome.success ? successReply(done + (" " + name)) : errorReply(outcome.message));
    });
    queueAction(listed, action);
    return std::nullopt;
}

// The running machine's manager stops it and starts it again; `answer` gets how the second
// start ended, or why the machine was not stopped.
std::optional<std::string> beginRestart(const std::string& name, Answer answer) {
    return beginOnRunningMachine(
        name, "Failed to restart ", "Restarted", &VirtualMachineManager::whenRestartEnds,
        [](MainWindowActions& view, const std::string& machine) {
            view.restartVM(machine, OperationSource::remote);
        },
        std::move(answer));
}

// Asks the running machine to suspend; `answer` gets its outcome.
std::optional<std::string> beginSuspend(const std::string& name, Answer answer) {
    return beginOnRunningMachine(
        name, "Failed to suspend ", "Suspended", &VirtualMachineManager::whenSuspendEnds,
        [](MainWindowActions& view, const std::string& machine) {
            view.suspendVM(machine, OperationSource::remote);
        },
        std::move(answer));
}

// Begins the operation of each name; the request is answered once all have ended (RouteWork),
// and "<underWay> <names>" only as the words of an answer that says the work goes on.
RouteReply answerWhenEnded(const OptionalText& names, const char* underWay,
                           std::optional<std::string> (*begin)(const std::string& name,
                                                               Answer answer)) {
    auto pending = std::make_shared<PendingOutcomes>(names, RouteWork::join(nullptr));
    std::string begun;
    const auto refusal = runForNameList(names, [&](const std::string& name) {
        const auto slot = pending->addName(name);
        begun += (begun.empty() ? "" : ", ") + name;
        auto immediate =
            begin(name, [pending, slot](std::string text) { pending->answer(slot, std::move(text)); });
        if (immediate) pending->answer(slot, std::move(*immediate));
        return std::string();
    });
    pending->close();
    // No name at all: the list's own answer.
    if (pending->empty()) return RouteReply::json(refusal);
    RouteWork::answerWhenEnded([pending] { return RouteReply::json(pending->text()); });
    return RouteReply::json(successReply(underWay + (" " + begun)));
}

// A suspend is answered once it has ended: "Suspended <name>" once the machine's state is in
// its bundle, else why it was not saved.
RouteReply handleVMSuspend(const OptionalText& names) {
    return answerWhenEnded(names, "Suspending", &beginSuspend);
}

// A start is answered once it has ended: "Started <name>" once QEMU runs, else why it failed.
RouteReply handleVMStart(const OptionalText& names) {
    return answerWhenEnded(names, "Starting", &beginStart);
}

// A restart is answered once the start after its stop has ended.
RouteReply handleVMRestart(const OptionalText& names) {
    return answerWhenEnded(names, "Restarting", &beginRestart);
}

// A resume is answered once its start has ended: "Resumed <name>" once QEMU runs, else why not.
RouteReply handleVMResume(const OptionalText& names) {
    return answerWhenEnded(names, "Resuming", &beginResume);
}

std::string handleVMStatus(const OptionalText& name) {
    auto checked = checkMachine(name, "Failed to get status for ");
    if (auto* refusal = std::get_if<std::string>(&checked)) return *refusal;
    const auto& [listed, library] = std::get<1>(checked);
    std::string state;
    switch (library->machineState(listed)) {
        case MachineState::stopped:
            state = "stopped";
            break;
        case MachineState::running:
            state = "running";
            break;
        case MachineState::paused:
            state = "paused";
            break;
        default:
            state = "unknown";
            break;
    }
    if (library->hasSuspendState(listed)) state = "suspended";
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["state"] = state;
    return jsonText(answer);
}

// --- Management.

// The web token of the machine's run for the access that asks: the dashboard session whose
// cookie came with the request, else the token in its header. The token ends with that access.
std::string handleVMWebToken(const RouteRequest& request) {
    const auto name = request.text("name");
    if (!name) return errorReply("Missing VM name");
    BrennixManager* library = mainLibrary();
    const auto manager =
        library ? runtimeManager(*library, resolvedName(*library, *name)) : nullptr;
    // A web token belongs to the run in progress; a manager whose run ended has none to give.
    const std::string run = manager ? manager->runToken() : std::string();
    if (run.empty()) {
        // Without the library (no main window) nothing is known to run.
        const bool exists = !library || listedName(*library, *name);
        nlohmann::ordered_json answer;
        answer["result"] = "error";
        answer["message"] =
            exists ? "VM '" + *name + "' is not running" : "VM '" + *name + "' does not exist";
        answer["reason"] = exists ? "notRunning" : "noSuchMachine";
        return jsonText(answer);
    }
    auto& guard = request.context->webTokenGuard;
    const auto cookie = request.head.firstHeader("Cookie");
    auto session = cookie ? SessionManager::sessionIDFromCookieHeader(*cookie) : std::nullopt;
    if (session && !guard.sessionIsLive(*session)) session.reset();
    const auto access = WebAccess::of(request.credential ? *request.credential : std::string(),
                                      request.activeScopedToken
                                          ? std::optional<ScopedToken>(*request.activeScopedToken)
                                          : std::nullopt,
                                      std::move(session));
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["token"] = guard.handOut(manager->name(), run, access);
    return jsonText(answer);
}

std::string handleVMBalloonSet(const OptionalText& name, std::optional<std::int64_t> target) {
    if (!name || !target) return errorReply("Missing name or target");
    const auto running = runningManager(*name);
    if (const auto* refusal = std::get_if<std::string>(&running)) return *refusal;
    const auto& manager = std::get<1>(running);
    if (!manager->vzConfig().memoryBalloon) return errorReply("No balloon device");
    const std::int64_t configured = manager->config().cpuMemory.memorySize;
    const std::int64_t value = std::max(std::min(*target, configured), kMinimumBalloonMB);
    manager->setBalloonTarget(value);
    return successReply("Balloon target set to " + std::to_string(value) + " MB");
}

std::string handleVMBalloon(const OptionalText& name) {
    if (!name) return errorReply("Missing name");
    const auto running = runningManager(*name);
    if (const auto* refusal = std::get_if<std::string>(&running)) return *refusal;
    const auto& manager = std::get<1>(running);
    const std::int64_t configured = manager->config().cpuMemory.memorySize;
    nlohmann::ordered_json answer;
    answer["hasBalloon"] = manager->vzConfig().memoryBalloon;
    answer["targetMB"] = manager->balloonTargetMB().value_or(configured);
    answer["configuredMB"] = configured;
    return jsonText(answer);
}

std::string handleVMDisplaySet(const OptionalText& name, std::optional<std::int64_t> width,
                               std::optional<std::int64_t> height) {
    if (!name || !width || !height) return errorReply("Missing name, width, or height");
    const auto isSide = [](std::int64_t side) { return side >= 1 && side <= kMaximumDisplaySide; };
    if (!isSide(*width) || !isSide(*height)) {
        return errorReply("Invalid resolution " + std::to_string(*width) + "×" +
                          std::to_string(*height) + ". Width and height must be 1 to " +
                          std::to_string(kMaximumDisplaySide));
    }
    const auto running = runningManager(*name);
    if (const auto* refusal = std::get_if<std::string>(&running)) return *refusal;
    const auto& manager = std::get<1>(running);
    if (!manager->setDisplayResolution) return errorReply("VM window is not open");
    const auto hook = manager->setDisplayResolution;
    const int w = static_cast<int>(*width);
    const int h = static_cast<int>(*height);
    MainQueue::shared().post([hook, w, h] { hook(w, h); });
    return successReply("Resolution set to " + std::to_string(*width) + "×" +
                        std::to_string(*height));
}

std::string handleVMSerialFile(const OptionalText& name, std::optional<std::int64_t> index) {
    if (!name || !index) return errorReply("Missing name or index");
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("App not ready");
    // The name becomes a path: one that cannot be a bundle's name is no machine.
    if (!isValidPathComponent(*name)) return errorReply("VM not found");
    if (!library->appURL()) return errorReply(BrennixManager::noBundlesFolderMessage());
    const std::string machine = resolvedName(*library, *name);
    const auto bundle = library->bundleURL(machine);
    const auto config = library->configRead(machine, true);
    if (!bundle || config.missing()) return errorReply("VM not found");
    if (!config) return configReadFailureReply(*name, config.message());
    if (*index < 0 || static_cast<std::uint64_t>(*index) >= config->serialPorts.size()) {
        return errorReply("Invalid serial port");
    }
    const SerialPort& port = config->serialPorts[static_cast<std::size_t>(*index)];
    if (port.mode != SerialMode::file || !isValidSerialFileName(port.file.str())) {
        return errorReply("Invalid serial port");
    }
    const auto content = readSerialLog(bundleFilePath(*bundle, port.file.str()));
    if (content.missing()) return errorReply("Log file does not exist yet");
    if (!content) return errorReply("Failed to read the serial log: " + content.message());
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["content"] = *content;
    answer["name"] = port.name.str();
    return jsonText(answer);
}

std::string handleVMDelete(const OptionalText& name) {
    auto checked = checkMachine(name, "Failed to delete ");
    if (auto* refusal = std::get_if<std::string>(&checked)) return *refusal;
    const auto& [listed, library] = std::get<1>(checked);
    // A machine whose configuration does not read shows nothing and cannot be unlocked: it
    // stays removable (and renamable) rather than stuck in the library for good.
    if (library->isLocked(listed)) return errorReply(passwordProtectedMessage(*name));
    if (library->machineState(listed) != MachineState::stopped) {
        return errorReply("Please stop the VM before deleting it");
    }
    const Outcome deleted = library->deleteVirtualMachine(MachineTarget::resolvedNow(listed));
    if (!deleted.success) return errorReply(deleted.message);
    EventBus::shared().post(AppEvent::scheduleChanged());
    EventBus::shared().post(AppEvent::refreshExtraDetails());
    return successReply(deleted.message);
}

std::string handleVMClone(const OptionalText& name, const OptionalText& newName) {
    if (!name) return errorReply("Missing VM name");
    if (!newName) return errorReply("Missing new VM name");
    if (auto refusal = machineNameRefusal(*newName)) return errorReply(*refusal);
    if (auto refusal = newNameRefusal(*newName, "Virtual Machine")) return errorReply(*refusal);
    auto checked = checkMachine(name, "Failed to clone ");
    if (auto* refusal = std::get_if<std::string>(&checked)) return *refusal;
    const auto& [listed, library] = std::get<1>(checked);
    if (auto refusal = lockRefusal(*library, listed, *name)) return *refusal;
    if (machineNameTaken(*library, *newName)) {
        return errorReply("VM with name " + *newName + " already exists");
    }
    if (library->machineState(listed) != MachineState::stopped) {
        return errorReply("Please stop the VM before cloning it");
    }
    // The copy in the background shares the mark.
    const MachineOperation busy({listed, *newName}, MachineLocks::kCloning);
    if (!busy) return errorReply(busy.refusal());
    // Linked clones are overlays of their parent's images, which a full copy cannot take.
    const auto origin = library->linkedCloneOrigin(listed);
    if (!origin) return errorReply("Cannot clone '" + *name + "': " + origin.message());
    if (origin->has_value()) {
        return errorReply("Cannot fully clone '" + *name +
                          "': it is a linked clone and depends on its parent's disk data, which "
                          "a full copy cannot include.");
    }
    library->cloneVirtualMachineAsync(MachineTarget::resolvedNow(listed), *newName, true,
                                      RouteWork::join([](const Outcome& cloned) {
                                          if (!cloned.success) return;
                                          if (BrennixManager* current = mainLibrary()) {
                                              current->loadItems();
                                          }
                                      }));
    return successReply("Cloning " + *name + " to " + *newName);
}

std::string handleVMRename(const OptionalText& name, const OptionalText& newName) {
    if (!name) return errorReply("Missing VM name");
    if (!newName) return errorReply("Missing new VM name");
    if (auto refusal = machineNameRefusal(*newName)) return errorReply(*refusal);
    if (auto refusal = newNameRefusal(*newName, "Virtual Machine")) return errorReply(*refusal);
    auto checked = checkMachine(name, "Failed to rename ");
    if (auto* refusal = std::get_if<std::string>(&checked)) return *refusal;
    const auto& [listed, library] = std::get<1>(checked);
    if (library->isLocked(listed)) return errorReply(passwordProtectedMessage(*name));
    if (library->machineState(listed) != MachineState::stopped) {
        return errorReply("Please stop the VM before renaming it");
    }
    // Another machine's name, or one it trims to, is taken; the machine's own bare name is not.
    if (machineNameTaken(*library, *newName, listed)) {
        return errorReply("A Virtual Machine with the name \"" + *newName + "\" already exists.");
    }
    const Outcome renamed = library->renameVirtualMachine(listed, *newName);
    return renamed.success ? successReply(renamed.message) : errorReply(renamed.message);
}

}  // namespace

// --- The password lock.

std::string handleVMUnlockChallenge(UnlockChallenges& challenges, const OptionalText& name) {
    if (!name) return errorReply("Missing VM name");
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("Server error");
    const auto listed = listedName(*library, *name);
    if (!listed) return errorReply(missingMachineMessage(*name));
    const std::string& machine = *listed;
    if (auto refusal = configUnreadRefusal(*library, machine, "Failed to unlock")) return *refusal;
    if (!library->isLocked(machine)) return errorReply("VM is not locked");
    nlohmann::ordered_json answer;
    answer["result"] = "success";
    answer["nonce"] = challenges.issue(machine);
    return jsonText(answer);
}

std::string handleVMUnlock(UnlockChallenges& challenges, const OptionalText& name,
                           const OptionalText& nonce, const OptionalText& hmac) {
    if (!name || !nonce || !hmac) return errorReply("Missing parameters");
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("Server error");
    const auto listed = listedName(*library, *name);
    if (!listed) return errorReply(missingMachineMessage(*name));
    const std::string& machine = *listed;
    const auto challenge = challenges.take(machine);
    if (!challenge || challenge->nonce != *nonce || !challenges.isFresh(*challenge)) {
        return errorReply("Invalid or expired nonce");
    }
    const auto config = library->configRead(machine, false);
    if (!config) return configReadFailureReply(*name, config.message());
    const std::optional<ConfigText> hash = config->security.passwordHashed;
    const auto key = hash ? common::decodeBase64(hash->str()) : std::nullopt;
    if (!key || key->empty()) return errorReply("VM has no password");
    const auto expected = common::hmacSHA256Hex(*key, challenge->nonce);
    if (!expected) return errorReply("Server error");
    if (!secretEquals(*expected, *hmac)) return errorReply("Invalid password");
    library->setLocked(machine, false);
    library->refreshRunningState();
    return successReply("VM unlocked");
}

namespace {

std::string handleVMLock(const OptionalText& name) {
    if (!name) return errorReply("Missing VM name");
    BrennixManager* library = mainLibrary();
    if (!library) return errorReply("App not available");
    const auto listed = listedName(*library, *name);
    if (!listed) return errorReply(missingMachineMessage(*name));
    if (library->machineState(*listed) != MachineState::stopped) {
        return errorReply("VM '" + *name + "' must be stopped before it can be locked");
    }
    if (library->hasSuspendState(*listed)) {
        return errorReply("VM '" + *name + "' must not be suspended before it can be locked");
    }
    const auto config = library->configRead(*listed, false);
    if (!config) return configReadFailureReply(*name, config.message());
    if (!config->security.passwordHashed || config->security.passwordHashed->empty()) {
        return errorReply("VM '" + *name + "' is not password protected");
    }
    library->setLocked(*listed, true);
    library->refreshRunningState();
    return successReply("VM '" + *name + "' locked successfully");
}

}  // namespace

void registerVMLifecycleRoutes(RouteTable& table, const AccessClock& clock,
                               UnlockChallenges::NonceSource nonceSource) {
    const auto nameList = [&table](std::string_view prefix,
                                   std::string (*operation)(const OptionalText&)) {
        table.setRoute(prefix, [operation](const RouteRequest& r) {
            return RouteReply::json(runForNameList(
                r.text("name"), [operation](const std::string& name) { return operation(name); }));
        });
    };
    table.setRoute("/vm/webtoken",
                   [](const RouteRequest& r) { return RouteReply::json(handleVMWebToken(r)); });
    nameList("/vm/stop", &handleVMStop);
    nameList("/vm/shutdown", &handleVMShutdown);
    nameList("/vm/pause", &handleVMPause);
    // The routes whose work ends later answer with its outcome.
    const auto answeredWhenEnded = [&table](std::string_view prefix,
                                            RouteReply (*operation)(const OptionalText&)) {
        table.setRoute(prefix, [operation](const RouteRequest& r) { return operation(r.text("name")); });
    };
    answeredWhenEnded("/vm/start", &handleVMStart);
    answeredWhenEnded("/vm/resume", &handleVMResume);
    answeredWhenEnded("/vm/suspend", &handleVMSuspend);
    answeredWhenEnded("/vm/restart", &handleVMRestart);
    table.setRoute("/vm/balloon/set", [](const RouteRequest& r) {
        return RouteReply::json(handleVMBalloonSet(r.text("name"), r.integer("target")));
    });
    table.setRoute("/vm/balloon", [](const RouteRequest& r) {
        return RouteReply::json(handleVMBalloon(r.text("name")));
    });
    table.setRoute("/vm/display/set", [](const RouteRequest& r) {
        return RouteReply::json(
            handleVMDisplaySet(r.text("name"), r.integer("width"), r.integer("height")));
    });
    table.setRoute("/vm/serial/file", [](const RouteRequest& r) {
        return RouteReply::json(handleVMSerialFile(r.text("name"), r.integer("index")));
    });
    table.setRoute("/vm/delete", [](const RouteRequest& r) {
        return RouteReply::json(handleVMDelete(r.text("name")));
    });
    table.setRoute("/vm/clone", [](const RouteRequest& r) {
        return RouteReply::json(handleVMClone(r.text("name"), trimmedName(r.text("newname"))));
    });
    table.setRoute("/vm/rename", [](const RouteRequest& r) {
        return RouteReply::json(handleVMRename(r.text("name"), trimmedName(r.text("newname"))));
    });
    nameList("/vm/status", &handleVMStatus);

    auto challenges = UnlockChallenges::make(clock, std::move(nonceSource));
    table.setRoute("/vm/unlock/challenge", [challenges](const RouteRequest& r) {
        return RouteReply::json(handleVMUnlockChallenge(*challenges, r.text("name")));
    });
    table.setRoute("/vm/unlock", [challenges](const RouteRequest& r) {
        return RouteReply::json(
            handleVMUnlock(*challenges, r.text("name"), r.text("nonce"), r.text("hmac")));
    });
    table.setRoute("/vm/lock", [](const RouteRequest& r) {
        return RouteReply::json(handleVMLock(r.text("name")));
    });
}

}  // namespace brennix
