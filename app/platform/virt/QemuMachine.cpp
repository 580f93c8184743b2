/*
 * Drives one QEMU process through a machine's life: start, restore, pause, save, stop, live USB,
 * input and folder shares. The state of an emulator process lives in a Run, reached through run_;
 * commands go out over its QMP monitor, and replies, events and timers come back through callbacks
 * that first check that the run is still current. Most requests park their completion in the Run
 * until a reply or event answers it. Whatever is still parked when the process exits is settled by
 * processEnded, or by teardown when the object goes first. Code that touches run_ belongs on the
 * machine's queue.
 */
#include "platform/virt/QemuMachine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "common/RegularFile.h"
#include "core/LogManager.h"
#include "core/PathNames.h"
#include "platform/virt/BridgeHelper.h"
#include "platform/virt/MachineQueue.h"
#include "platform/virt/QemuCommandLine.h"
#include "platform/virt/RunFolder.h"

namespace brennix {

namespace {

class SystemBackend : public QemuMachineBackend {
public:
    std::filesystem::path createRunFolder() override {
        return brennix::createRunFolder(RunFolderEnvironment::current());
    }

    void removeRunFolder(const std::filesystem::path& folder) override {
        brennix::removeRunFolder(folder);
    }

    int openBridgeTap(const std::filesystem::path& helper, const std::string& bridge) override {
        return brennix::openBridgeTap(helper, bridge);
    }

    std::shared_ptr<EmulatorProcess> launch(MachineQueue& queue, ChildSetup setup,
                                            std::string logName,
                                            ProcessExitHandler onExit) override {
        return launchEmulatorProcess(queue.context(), std::move(setup), std::move(logName),
                                     std::move(onExit));
    }

    Outcome bindIntoNamespace(int pidfd, const std::filesystem::path& source,
                              const std::filesystem::path& target, bool readOnly) override {
        return changeMountInNamespace(pidfd, source, target, readOnly);
    }

    // Shares its implementation with bindIntoNamespace: passing no source is what turns the call
    // into an unmount, and the read-only flag has no meaning then.
    Outcome unmountInNamespace(int pidfd, const std::filesystem::path& target) override {
        return changeMountInNamespace(pidfd, std::nullopt, target, false);
    }

    // The event handler is installed before connecting, so it is already in place for whatever the
    // monitor sends first.
    std::shared_ptr<QmpChannel> connectMonitor(MachineQueue& queue,
                                               const std::filesystem::path& socket,
                                               QmpChannel::EventHandler events,
                                               QmpChannel::ReadyHandler ready) override {
        auto client = QmpClient::create(queue.context());
        client->setEventHandler(std::move(events));
        client->connect(socket, std::move(ready));
        return client;
    }
};

// Moves a value out and leaves a default-constructed one behind. A moved-from std::function has an
// unspecified state, while the code here tests completions such as startCompletion to learn
// whether they were answered already; the exchange makes that test reliable and keeps a completion
// from being posted twice.
template <class T>
T take(T& value) {
    return std::exchange(value, T{});
}

// An existing entry of that name is accepted as it is, with its present mode; other errors throw,
// which inside launch ends the start with this message.
void makePrivateDirectory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("Cannot create " + path.string() + ": " + std::strerror(errno));
    }
}

// Reads errno, so it has to be called straight after the failing call, before a close or unlink
// can replace the value.
std::string systemError(const std::string& what) { return what + std::strerror(errno); }

// Makes a rename or removal in `folder` durable.
bool syncFolder(const std::filesystem::path& folder) {
    // A bare file name has an empty parent path: for "state.bin" the folder to sync is the working
    // directory, hence ".".
    const int descriptor =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    const bool synced = ::fsync(descriptor) == 0;
    // close may overwrite errno, and finishSave builds its error text from errno after this
    // function returns false, so the value left by fsync is put back.
    const int error = errno;
    ::close(descriptor);
    errno = error;
    return synced;
}

// Other statuses are progress reports; handleEvent ignores them and waits for one of these three.
bool isFinalMigrationStatus(const std::string& status) {
    return status == "completed" || status == "failed" || status == "cancelled";
}

// Anything malformed yields an empty string, which isFinalMigrationStatus rejects, so such an
// event is simply ignored.
std::string migrationStatus(const nlohmann::json& data) {
    if (data.is_object()) {
        const auto status = data.find("status");
        if (status != data.end() && status->is_string()) {
            return status->get<std::string>();
        }
    }
    return {};
}

// getfd stores the passed descriptor in QEMU under this name, and the "fd:" address below looks it
// up by the same name. The two must stay in step, for saving as well as for restoring.
nlohmann::json stateDescriptorArguments() {
    return {{"fdname", QemuMachine::kStateDescriptorName}};
}

nlohmann::json stateMigrationArguments() {
    return {{"uri", std::string("fd:") + QemuMachine::kStateDescriptorName}};
}

}  // namespace

// One save of the machine's state, from saveState until the emulator has quit or the save
// failed.
struct QemuMachine::SaveJob {
    // Where the save stands. Reply handlers compare the step they were sent in with the current
    // one and drop out if the save has moved on or failed. Reaching quitting means that the file
    // is stored: processEnded and teardown report success from that step and failure from the
    // others.
    enum class Step {
        stoppingGuest,
        unpluggingClipboard,
        preparing,
        migrating,
        finishing,
        quitting,
        failing
    };

    std::filesystem::path path;
    std::filesystem::path temporary;
    int descriptor = -1;  // the temporary file, ours
    // Decides what a failed save returns to: a guest that was running gets "cont" again, a paused
    // one stays paused.
    bool wasRunning = false;
    Step step = Step::preparing;
    // The answer to "migrate" and the final MIGRATION event may arrive in either order. Each side
    // records its part here, and whichever comes second calls saveMigrationEnded.
    bool migrateAccepted = false;
    std::optional<std::string> migrationEnd;
    // The clipboard port's removal: `device_del` answered, and the port gone.
    bool portRemovalAccepted = false;
    std::unique_ptr<boost::asio::steady_timer> portRemovalTimer;
    MachineCompletion completion;

    // Closes and removes the temporary file.
    void discardTemporary() {
        if (descriptor >= 0) {
            ::close(descriptor);
            // Makes a second call harmless: failSave discards first, and if the emulator then ends
            // while the clipboard is being given back, processEnded discards again. Without the
            // reset that would close a descriptor number which may belong to something else by
            // then.
            descriptor = -1;
        }
        if (!temporary.empty()) {
            ::unlink(temporary.c_str());
        }
    }
};

// One run of the machine: one emulator process, from start until it has ended.
// A USB detach waiting for the emulator's answer to `device_del` and for the device's
// DEVICE_DELETED event, which may come in either order.
struct QemuMachine::UsbRemoval {
    MachineCompletion completion;
    std::unique_ptr<boost::asio::steady_timer> timer;
    // Both flags must be set before finishUsbRemoval reports success; the one that is set second
    // triggers it.
    bool replied = false;
    bool deleted = false;
};

struct QemuMachine::Run {
    std::uint64_t number = 0;
    // Empty until createRunFolder has succeeded, which is why the cleanup paths of launch and
    // teardown test it before removing anything.
    std::filesystem::path folder;
    std::string programName;
    std::shared_ptr<EmulatorProcess> process;
    std::shared_ptr<QmpChannel> monitor;
    std::unique_ptr<boost::asio::steady_timer> killTimer;

    bool monitorReady = false;
    // Set just before the start's "cont" is sent. A RESUME event counts as the end of a start only
    // after that, so it cannot complete a start whose hook is still at work.
    bool continueSent = false;
    bool exited = false;
    // Set by killProcess. It keeps a second kill from being sent and later tells processEnded that
    // the exit was forced from here, which matters for choosing the error text.
    bool killed = false;
    bool guestShutdown = false;
    // The start failed because the monitor could not be reached. The usual cause is an emulator
    // that is already exiting, so processEnded then prefers the last line QEMU wrote over the
    // connection error.
    bool monitorLost = false;
    bool stopAsked = false;
    // The start failed for a reason of ours and the emulator was asked to quit: its own last
    // words do not replace that reason.
    bool quitAfterFailure = false;

    // Set when the run restores a saved state.
    std::optional<std::filesystem::path> savedState;
    bool incomingAccepted = false;
    std::optional<std::string> incomingEnd;

    std::unique_ptr<SaveJob> save;
    // The clipboard's character device and port are in the emulator (they leave it for a save
    // and come back after a restore or a failed save).
    bool clipboardChardevPresent = false;
    bool clipboardPortPlugged = false;

    MachineStartHook hook;
    MachineCompletion startCompletion;
    // The first reason a start failed. It is kept until the process has ended, because only
    // processEnded posts the start's failure once an emulator exists.
    std::optional<std::string> startFailure;
    std::vector<MachineCompletion> stopCompletions;
    MachineCompletion pauseCompletion;
    MachineCompletion resumeCompletion;

    // USB devices plugged in during the run, by id, with the descriptor set of a stick's image.
    std::map<std::string, std::optional<std::int64_t>> usbDevices;
    std::map<std::string, UsbRemoval> usbRemovals;
    // These counters only go up during a run, even when an attach fails, so a late event or reply
    // for an old device cannot match a new one. The first stick is "usbdisk0" with descriptor set
    // 1, the second "usbdisk1" with set 2.
    std::uint64_t nextUsbDisk = 0;
    std::uint64_t nextUsbHost = 0;
    std::int64_t nextFdset = 1;

    // Keyboard and pointer input on its way to the guest; `inputBusy` while a step waits for
    // its answer or for the step interval after it.
    InputPacer input;
    bool inputBusy = false;
    std::unique_ptr<boost::asio::steady_timer> inputTimer;
    // When the monitor answered the last step with a key or button change.
    std::chrono::steady_clock::time_point lastInputChange;
};

std::shared_ptr<QemuMachineBackend> QemuMachineBackend::system() {
    return std::make_shared<SystemBackend>();
}

// For capabilities that are known already: they are wrapped in a function so that both
// constructors share the lazy path through host().
QemuMachine::QemuMachine(MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                         HostCapabilities host, std::string name,
                         std::shared_ptr<QemuMachineBackend> backend)
    : QemuMachine(
          std::move(spec), std::move(queue), [host = std::move(host)] { return host; },
          std::move(name), std::move(backend)) {}

// Here the capabilities are not asked for yet; host() calls the source at first use. Without a
// backend the machine works on the real system.
QemuMachine::QemuMachine(MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                         std::function<HostCapabilities()> host, std::string name,
                         std::shared_ptr<QemuMachineBackend> backend)
    : Machine(std::move(spec), std::move(queue)),
      hostSource_(std::move(host)),
      name_(std::move(name)),
      backend_(backend ? std::move(backend) : QemuMachineBackend::system()),
      alive_(std::make_shared<int>(0)) {}

// Asks the source once, at first use, and keeps the answer; a second thread calling meanwhile
// waits for it. If the source throws, std::call_once leaves the flag unset and the next call tries
// again.
const HostCapabilities& QemuMachine::host() const {
    std::call_once(hostAsked_, [this] { host_ = hostSource_(); });
    return host_;
}

// teardown works on run_ and its timers, which belong to the queue, so it is run there. When the
// destructor is already on the queue it is called directly.
QemuMachine::~QemuMachine() {
    if (queue().isCurrent()) {
        teardown();
    } else {
        queue().sync([this] { teardown(); });
    }
}

// Wraps a handler so that it runs only while the machine exists and this run is still the current
// one; otherwise the call is dropped without a word. A completion captured by such a handler would
// be lost in that case, so it should sit in the Run, where processEnded can find it, or the caller
// should use its own checks as the USB attach methods do. The run is held weakly because the Run
// owns the timers and the monitor that keep these handlers.
template <class Handler>
auto QemuMachine::guarded(const std::shared_ptr<Run>& run, Handler handler) {
    return [this, alive = std::weak_ptr<int>(alive_), weakRun = std::weak_ptr<Run>(run),
            handler = std::move(handler)](auto&&... arguments) mutable {
        const auto current = weakRun.lock();
        // alive must be checked before run_ is read: run_ is a member of the machine, and the
        // machine may be gone.
        if (alive.expired() || !current || current != run_) {
            return;
        }
        handler(current, std::forward<decltype(arguments)>(arguments)...);
    };
}

// A start or restore can be stopped, but not a save: that one ends the emulator itself, or puts
// the guest back if it fails. A second stop is refused because the state is already stopping.
bool QemuMachine::canStop() const {
    const auto current = state();
    return run_ && run_->process && !run_->exited && current != MachineState::stopping &&
           current != MachineState::saving;
}

std::optional<pid_t> QemuMachine::processId() const {
    if (run_ && run_->process && !run_->exited) {
        return run_->process->pid();
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> QemuMachine::runFolder() const {
    if (run_ && !run_->folder.empty()) {
        return run_->folder;
    }
    return std::nullopt;
}

void QemuMachine::start(MachineStartHook hook, MachineCompletion completion) {
    launch(std::nullopt, std::move(hook), std::move(completion));
}

void QemuMachine::startFromSavedState(const std::filesystem::path& path, MachineStartHook hook,
                                      MachineCompletion completion) {
    launch(path, std::move(hook), std::move(completion));
}

// Builds the run folder, the command line and the descriptors, starts the process and then
// connects the monitor. The completion is not posted here on success: the path goes on through
// monitorReady, the optional restore, the start hook and continueStart to becomeRunning. Errors
// thrown before the process exists end the start right here; later ones go through failStart and
// processEnded.
void QemuMachine::launch(std::optional<std::filesystem::path> savedState, MachineStartHook hook,
                         MachineCompletion completion) {
    if (!canStart() || run_) {
        postCompletion(std::move(completion), Outcome::failure(kCannotStartText));
        return;
    }
    auto run = std::make_shared<Run>();
    run->number = ++runCount_;
    run->hook = std::move(hook);
    run->startCompletion = std::move(completion);
    run->savedState = std::move(savedState);
    // Set before the process is launched, since guarded handlers are dropped unless their run is
    // run_.
    run_ = run;
    setState(run->savedState ? MachineState::restoring : MachineState::starting);

    std::vector<int> taps;
    const auto closeTaps = [&taps] {
        for (const int tap : taps) ::close(tap);
        taps.clear();
    };
    try {
        run->folder = backend_->createRunFolder();
        // A saved state was taken without the clipboard's port, which comes back once it is
        // loaded.
        const auto commandLine =
            makeQemuCommandLine(spec(), host(), run->folder, run->savedState.has_value());
        // Records what the command line holds. In a restore both flags start out false, which
        // makes plugClipboardBackIn add the device and port after the state is loaded.
        run->clipboardChardevPresent = run->clipboardPortPlugged =
            hasClipboardPort() && !run->savedState;
        ChildSetup setup;
        setup.arguments = commandLine.arguments;
        if (run->savedState) {
            // The state arrives later, through a descriptor handed over the monitor.
            setup.arguments.push_back("-incoming");
            setup.arguments.push_back("defer");
        }
        // Kept so that withoutProgramPrefix can cut the name from QEMU's error lines.
        run->programName = std::filesystem::path(setup.arguments.front()).filename().string();
        for (const auto& passed : commandLine.descriptors) {
            int descriptor = -1;
            if (passed.kind == PassedDescriptor::Kind::serialPort) {
                // This descriptor stays owned by the spec, so it is not put into taps and is not
                // closed here. The index counts from zero but the message from one: index 0 is
                // reported as "Serial port 1".
                descriptor = spec().serialPorts.at(passed.index).guestEnd.get();
                if (descriptor < 0) {
                    throw std::runtime_error("Serial port " + std::to_string(passed.index + 1) +
                                             " has no socket.");
                }
            } else {
                const auto& attachment = spec().networkDevices.at(passed.index).attachment;
                const auto& bridge = std::get<BridgeNetworkAttachment>(attachment).bridge;
                descriptor = backend_->openBridgeTap(host().bridgeHelper, bridge);
                // Tap descriptors are opened for this launch alone. They are collected at once, so
                // that an exception at a later device still closes the earlier ones.
                taps.push_back(descriptor);
            }
            setup.descriptors.emplace_back(passed.number, descriptor);
        }
        prepareShares(*run, setup);
        run->process = backend_->launch(
            queue(), std::move(setup), name_,
            guarded(run, [this](const std::shared_ptr<Run>& current, const ProcessExit& exit) {
                processEnded(current, exit);
            }));
    } catch (const std::exception& error) {
        // Undoes what was done so far. run_ is cleared before the state becomes stopped, because
        // launch refuses to start while a run is set and the caller may try again as soon as it
        // sees that state.
        closeTaps();
        if (!run->folder.empty()) {
            backend_->removeRunFolder(run->folder);
        }
        run_.reset();
        setState(MachineState::stopped);
        postCompletion(take(run->startCompletion), Outcome::failure(error.what()));
        return;
    }
    // The emulator holds its own copies now.
    closeTaps();
    // Published only after the launch succeeded; processEnded and teardown withdraw it.
    if (spec().graphics) {
        setDisplaySocket(vncSocketPath(run->folder));
    }

    run->monitor = backend_->connectMonitor(
        queue(), qmpSocketPath(run->folder),
        guarded(run, [this](const std::shared_ptr<Run>& current, const std::string& event,
                            const nlohmann::json& data) { handleEvent(current, event, data); }),
        guarded(run,
                [this](const std::shared_ptr<Run>& current,
                       const std::optional<std::string>& error) { monitorReady(current, error); }));
}

// Creates the folder that is shared with the guest and, if the host allows it, lists the mounts
// the emulator gets in a namespace of its own. On a host without user namespaces the start goes on
// with an empty share, and one error is logged per configured folder.
void QemuMachine::prepareShares(Run& run, ChildSetup& setup) {
    if (!spec().share) {
        return;
    }
    const auto shareFolder = shareFolderPath(run.folder);
    makePrivateDirectory(shareFolder);
    if (!host().sharesNamespace) {
        for (const auto& [name, directory] : spec().share->directories) {
            LogManager::shared().log(name_, LogType::error,
                                     "Cannot share folder " + directory.path.string() +
                                         ": this host does not allow user namespaces");
        }
        return;
    }
    // The namespace is made even without folders, so that folders can join it later.
    PrivateMounts mounts;
    for (const auto& [name, directory] : spec().share->directories) {
        // The name becomes a directory under the share folder, so it has to be a single path
        // component. A bad one fails the whole start by way of the catch in launch.
        if (!isValidPathComponent(name)) {
            throw std::runtime_error("Invalid share name '" + name + "'");
        }
        const auto target = shareFolder / name;
        makePrivateDirectory(target);
        mounts.binds.push_back({directory.path, target, directory.readOnly});
    }
    setup.privateMounts = std::move(mounts);
}

// Called when the monitor is usable or has failed to come up. After the capability is set, the
// start branches: a saved state is loaded first, otherwise the hook runs at once.
void QemuMachine::monitorReady(const std::shared_ptr<Run>& run,
                               const std::optional<std::string>& error) {
    if (run->exited) {
        return;
    }
    if (error) {
        failStart(run, *error, true);
        return;
    }
    run->monitorReady = true;
    if (run->stopAsked) {
        // A stop arrived while the monitor was coming up: quit now.
        run->monitor->execute("quit", nullptr,
                              guarded(run, [this](const std::shared_ptr<Run>& current,
                                                  const MachineCommandReply& reply) {
                                  if (!reply.success) killProcess(*current);
                              }));
        return;
    }
    // Saving and restoring wait for the MIGRATION events, which QEMU sends only when asked.
    const nlohmann::json capability = {{"capability", "events"}, {"state", true}};
    run->monitor->execute(
        "migrate-set-capabilities", {{"capabilities", nlohmann::json::array({capability})}},
        guarded(run, [this](const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
            // The reply may come after the start was answered, has failed or was asked to stop.
            // Going on then would run the hook or load a state for a start that is already ending.
            if (!current->startCompletion || current->startFailure || current->exited ||
                current->stopAsked) {
                return;
            }
            if (!reply.success) {
                failStart(current, reply.error, false);
            } else if (current->savedState) {
                beginRestore(current);
            } else {
                runStartHook(current);
            }
        }));
}

// Gives the caller a chance to prepare the machine while the guest does not run yet. The start
// waits until the hook calls back: success leads to continueStart, failure to failStart. If the
// emulator ends before that, processEnded answers the start and a late call from the hook is
// ignored.
void QemuMachine::runStartHook(const std::shared_ptr<Run>& run) {
    if (!run->hook) {
        continueStart(run);
        return;
    }
    boost::asio::post(
        queue().context(), guarded(run, [this](const std::shared_ptr<Run>& current) {
            // Taken out of the run so that it is called once and whatever it captured is released
            // when this handler returns.
            auto hook = take(current->hook);
            hook(*this, guarded(current, [this](const std::shared_ptr<Run>& target,
                                                const Outcome& outcome) {
                if (!target->startCompletion || target->startFailure || target->exited) {
                    return;
                }
                if (!outcome.success) {
                    failStart(target, outcome.message, false);
                } else {
                    continueStart(target);
                }
            }));
        }));
}

// The last step of a start or restore: sends "cont". The reply and the RESUME event both lead to
// becomeRunning; whichever is first takes startCompletion, and the other then finds nothing to do.
void QemuMachine::continueStart(const std::shared_ptr<Run>& run) {
    if (run->stopAsked || !run->startCompletion) {
        return;
    }
    if (run->savedState) {
        // The guest runs from here on, so the state it would outdate goes first. Until now a
        // failure (the hook's included) kept the file for the next start.
        if (::unlink(run->savedState->c_str()) != 0 && errno != ENOENT) {
            endStartWithQuit(run, systemError("could not remove the saved state: "));
            return;
        }
        syncFolder(run->savedState->parent_path());
    }
    // Has to be set before the command goes out, because the RESUME event can arrive ahead of the
    // reply and is ignored while this is false.
    run->continueSent = true;
    run->monitor->execute(
        "cont", nullptr,
        guarded(run, [this](const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
            if (!current->startCompletion) {
                return;
            }
            if (!reply.success) {
                failStart(current, reply.error, false);
            } else {
                becomeRunning(current);
            }
        }));
}

// Hands the saved file to QEMU in two commands: getfd passes the descriptor and names it, then
// migrate-incoming starts loading from that name. An open failure, a symbolic link included, ends
// the start and leaves the file where it is.
void QemuMachine::beginRestore(const std::shared_ptr<Run>& run) {
    // The emulator reads the saved state through the descriptor; this process reads none of it.
    common::OpenedFile opened = common::openRegularFile(
        *run->savedState, common::FileOpening::withoutReading(common::FileAccess::read,
                                                              common::LinkHandling::refuse));
    if (!opened) {
        failStart(run, "could not open the saved state: " + opened.failure, false);
        return;
    }
    const int descriptor = opened.descriptor.release();
    // Checked again at both replies, since a stop, a failure or the end of the process can come
    // between the commands.
    const auto isCurrentStart = [](const Run& current) {
        return current.startCompletion && !current.startFailure && !current.exited &&
               !current.stopAsked;
    };
    run->monitor->execute(
        "getfd", stateDescriptorArguments(),
        guarded(run,
                [this, isCurrentStart](const std::shared_ptr<Run>& current,
                                       const MachineCommandReply& reply) {
                    if (!isCurrentStart(*current)) {
                        return;
                    }
                    if (!reply.success) {
                        failStart(current, reply.error, false);
                        return;
                    }
                    current->monitor->execute(
                        "migrate-incoming", stateMigrationArguments(),
                        guarded(current, [this, isCurrentStart](const std::shared_ptr<Run>& target,
                                                                const MachineCommandReply& answer) {
                            if (!isCurrentStart(*target)) {
                                return;
                            }
                            if (!answer.success) {
                                failStart(target, answer.error, false);
                                return;
                            }
                            target->incomingAccepted = true;
                            // The final MIGRATION event may have arrived before this answer.
                            // handleEvent has then only stored the status, and the restore goes on
                            // from here; otherwise the event continues it.
                            if (target->incomingEnd) {
                                restoreMigrationEnded(target);
                            }
                        }));
                }),
        descriptor);
    // The monitor sends a copy of its own.
    ::close(descriptor);
}

// Runs once both the answer to migrate-incoming and the final status are in. A loaded state still
// lacks the clipboard port, so that is plugged in before the hook gets the machine.
void QemuMachine::restoreMigrationEnded(const std::shared_ptr<Run>& run) {
    if (!run->startCompletion || run->startFailure || run->exited || run->stopAsked) {
        return;
    }
    if (*run->incomingEnd != "completed") {
        // QEMU gives up on a state it cannot load and exits by itself; the last line it wrote
        // says why. This text stands only if it has to be killed.
        run->startFailure = "The saved state could not be loaded.";
        armKillTimer(run);
        return;
    }
    plugClipboardBackIn(run, [this](const std::shared_ptr<Run>& current) {
        if (!current->startCompletion || current->startFailure || current->stopAsked) return;
        runStartHook(current);
    });
}

// Needs both a spec that asks for the clipboard and a host that offers a character device for it.
// With either missing, the unplug and plug steps of save and restore are skipped.
bool QemuMachine::hasClipboardPort() const {
    return spec().clipboard && host().clipboardChardev.has_value();
}

// Adds the character device first and the port second, as the port refers to the device. Parts
// still present are skipped, so it can repair a save that stopped at any point: after a refused
// chardev-remove only the port is added, after a failed migration both are. A failure is logged
// and `then` is called all the same, because a missing clipboard must not block the guest. `then`
// may run before this method returns, when there is nothing to add.
void QemuMachine::plugClipboardBackIn(const std::shared_ptr<Run>& run,
                                      std::function<void(const std::shared_ptr<Run>&)> then) {
    // A clipboard that does not come back leaves the guest without it, and says so; a run that
    // is being stopped or has ended has no guest to give it to, and its end says the rest.
    const auto failed = [this](const std::shared_ptr<Run>& current, const std::string& error) {
        if (current->stopAsked || current->exited) return;
        LogManager::shared().log(name_, LogType::error,
                                 "The clipboard could not be given back to the guest: " + error);
    };
    if (!hasClipboardPort() || (run->clipboardChardevPresent && run->clipboardPortPlugged)) {
        then(run);
        return;
    }
    const auto plugPort = [this, then, failed](const std::shared_ptr<Run>& current) {
        if (current->clipboardPortPlugged) {
            then(current);
            return;
        }
        current->monitor->execute(
            "device_add", clipboardPortDevice(),
            guarded(current, [then, failed](const std::shared_ptr<Run>& target,
                                            const MachineCommandReply& reply) {
                if (reply.success) {
                    target->clipboardPortPlugged = true;
                } else {
                    failed(target, reply.error);
                }
                then(target);
            }));
    };
    if (run->clipboardChardevPresent) {
        plugPort(run);
        return;
    }
    run->monitor->execute(
        "chardev-add", clipboardChardevArguments(*host().clipboardChardev),
        guarded(run, [then, failed, plugPort](const std::shared_ptr<Run>& current,
                                              const MachineCommandReply& reply) {
            if (!reply.success) {
                failed(current, reply.error);
                then(current);
                return;
            }
            current->clipboardChardevPresent = true;
            plugPort(current);
        }));
}

// Ends a start that failed after the emulator was fully up, by asking it to quit and killing it
// only if it refuses or takes too long. The reason is stored first, so becomeRunning refuses from
// now on and processEnded reports this text.
void QemuMachine::endStartWithQuit(const std::shared_ptr<Run>& run, const std::string& text) {
    run->startFailure = text;
    run->quitAfterFailure = true;
    run->monitor->execute(
        "quit", nullptr,
        guarded(run, [this](const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
            if (!reply.success) killProcess(*current);
        }));
    armKillTimer(run);
}

// Reached from the "cont" reply and from the RESUME event. Taking the completion makes the second
// arrival a no-op, and the other checks keep a failing or stopping run from being shown as
// running.
void QemuMachine::becomeRunning(const std::shared_ptr<Run>& run) {
    if (!run->startCompletion || run->startFailure || run->stopAsked || run->exited) {
        return;
    }
    setState(MachineState::running);
    postCompletion(take(run->startCompletion), Outcome::ok());
}

// Records why the start failed and kills the process, but posts nothing: processEnded does that
// once the process is gone, so the caller hears of the failure only when the machine can be
// started again. The first reason wins; later calls just repeat the kill request.
void QemuMachine::failStart(const std::shared_ptr<Run>& run, const std::string& text,
                            bool monitorLost) {
    if (!run->startCompletion) {
        return;
    }
    if (!run->startFailure) {
        run->startFailure = text;
        run->monitorLost = monitorLost;
    }
    killProcess(*run);
}

// Can be called repeatedly; only the first call reaches the process. The run stays in place until
// processEnded sees the exit.
void QemuMachine::killProcess(Run& run) {
    if (run.exited || run.killed || !run.process) {
        return;
    }
    run.killed = true;
    run.process->kill();
}

// Gives an emulator that was told to quit a limited time before it is killed. Arming it again
// replaces the old timer; destroying a steady_timer ends its wait with an error, so the old
// deadline does not kill. processEnded cancels it.
void QemuMachine::armKillTimer(const std::shared_ptr<Run>& run) {
    run->killTimer = std::make_unique<boost::asio::steady_timer>(queue().context());
    run->killTimer->expires_after(backend_->quitTimeLimit());
    run->killTimer->async_wait(guarded(
        run, [this](const std::shared_ptr<Run>& current, const boost::system::error_code& error) {
            if (!error) killProcess(*current);
        }));
}

// Turns QEMU's events into state changes. Several of them also confirm a command sent from here
// and may arrive before that command's reply, so both paths must cope with coming second; they do
// so by checking the state, the step or a completion that is already taken.
void QemuMachine::handleEvent(const std::shared_ptr<Run>& run, const std::string& event,
                              const nlohmann::json& data) {
    if (run->exited) {
        return;
    }
    const auto current = state();
    if (event == "RESUME") {
        if ((current == MachineState::starting || current == MachineState::restoring) &&
            run->continueSent) {
            becomeRunning(run);
        } else if (current == MachineState::resuming) {
            finishResume(*run);
        } else if (current == MachineState::paused) {
            // Covers a guest that was set running without resume(), for example by a "cont" sent
            // through executeCommand. The STOP branch below follows an outside "stop" in the same
            // way.
            setState(MachineState::running);
        }
    } else if (event == "STOP") {
        if (current == MachineState::pausing) {
            finishPause(*run);
        } else if (current == MachineState::running) {
            setState(MachineState::paused);
        } else if (current == MachineState::saving && run->save &&
                   run->save->step == SaveJob::Step::stoppingGuest) {
            saveGuestStopped(run);
        }
    } else if (event == "SHUTDOWN") {
        // Only noted here; the run ends when the process does. processEnded uses the flag to tell
        // a guest that shut itself down from an emulator that failed.
        if (data.is_object() && data.value("guest", false)) {
            run->guestShutdown = true;
        }
    } else if (event == "DEVICE_DELETED") {
        // A stick's inner SCSI device goes first, with only a "path"; the stick itself follows.
        if (data.is_object() && data.contains("device") && data["device"].is_string()) {
            const auto device = data["device"].get<std::string>();
            if (device == kClipboardPortId) {
                clipboardPortDeleted(run);
            } else {
                usbDeviceDeleted(run, device);
            }
        }
    } else if (event == "MIGRATION") {
        const auto status = migrationStatus(data);
        if (!isFinalMigrationStatus(status)) {
            return;
        }
        // Only the first final status is kept. The load continues from here if migrate-incoming
        // was already accepted; otherwise its reply picks up the stored status.
        if (current == MachineState::restoring && run->savedState && !run->incomingEnd) {
            run->incomingEnd = status;
            if (run->incomingAccepted) {
                restoreMigrationEnded(run);
            }
        } else if (current == MachineState::saving && run->save &&
                   run->save->step == SaveJob::Step::migrating && !run->save->migrationEnd) {
            run->save->migrationEnd = status;
            if (run->save->migrateAccepted) {
                saveMigrationEnded(run);
            }
        }
    }
}

// Called from the STOP event or the "stop" reply. The state is changed only while it is still
// pausing: if stop() was called in between it is stopping, and must stay so, yet the pause itself
// still gets its answer.
void QemuMachine::finishPause(Run& run) {
    if (state() == MachineState::pausing) {
        setState(MachineState::paused);
    }
    postCompletion(take(run.pauseCompletion), Outcome::ok());
}

void QemuMachine::finishResume(Run& run) {
    if (state() == MachineState::resuming) {
        setState(MachineState::running);
    }
    postCompletion(take(run.resumeCompletion), Outcome::ok());
}

// Sends "cont" and finishes at the RESUME event or the reply, whichever comes first. The
// completion waits in the run, so it is also answered when the emulator ends meanwhile.
void QemuMachine::resume(MachineCompletion completion) {
    if (!canResume() || !run_ || !run_->monitorReady || run_->resumeCompletion) {
        postCompletion(std::move(completion), Outcome::failure(kNotPausedText));
        return;
    }
    const auto run = run_;
    setState(MachineState::resuming);
    run->resumeCompletion = std::move(completion);
    run->monitor->execute(
        "cont", nullptr,
        guarded(run, [this](const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
            if (!current->resumeCompletion) {
                return;
            }
            if (current->exited || !reply.success) {
                // Falls back to paused only if nothing else changed the state since; a stop() in
                // the meantime has set stopping.
                if (!current->exited && state() == MachineState::resuming) {
                    setState(MachineState::paused);
                }
                postCompletion(take(current->resumeCompletion), Outcome::failure(reply.error));
                return;
            }
            finishResume(*current);
        }));
}

// The counterpart of resume: sends "stop" and finishes at the STOP event or the reply. A refusal
// puts the state back to running, unless it is no longer pausing.
void QemuMachine::pause(MachineCompletion completion) {
    if (!canPause() || !run_ || !run_->monitorReady || run_->pauseCompletion) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
        return;
    }
    const auto run = run_;
    setState(MachineState::pausing);
    run->pauseCompletion = std::move(completion);
    run->monitor->execute(
        "stop", nullptr,
        guarded(run, [this](const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
            if (!current->pauseCompletion) {
                return;
            }
            if (current->exited || !reply.success) {
                if (!current->exited && state() == MachineState::pausing) {
                    setState(MachineState::running);
                }
                postCompletion(take(current->pauseCompletion), Outcome::failure(reply.error));
                return;
            }
            finishPause(*current);
        }));
}

// Ends the emulator without the guest's cooperation. The completion is stored and answered by
// processEnded when the process is gone, not when "quit" is acknowledged. Without a usable monitor
// there is nobody to ask, so the process is killed at once.
void QemuMachine::stop(MachineCompletion completion) {
    if (!canStop()) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
        return;
    }
    const auto run = run_;
    const bool restoring = state() == MachineState::restoring;
    run->stopAsked = true;
    run->stopCompletions.push_back(std::move(completion));
    setState(MachineState::stopping);
    // While QEMU loads a saved state it may not read its monitor; the file stays for later.
    if (!run->monitorReady || restoring) {
        killProcess(*run);
        return;
    }
    run->monitor->execute(
        "quit", nullptr,
        guarded(run, [this](const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
            if (!reply.success) killProcess(*current);
        }));
    armKillTimer(run);
}

// Presses the guest's virtual power button. Success means only that QEMU took the command; the
// guest decides whether to shut down. If it does, the SHUTDOWN event and the process exit lead to
// postGuestDidStop.
void QemuMachine::requestStop(MachineCompletion completion) {
    if (!canRequestStop() || !run_ || !run_->monitorReady) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
        return;
    }
    run_->monitor->execute("system_powerdown", nullptr, outcomeOfReply(std::move(completion)));
}

// Passes a command straight to the monitor. The reply handler checks only that the machine still
// exists, not that the run is current, so that a command cut off by the emulator's end still gets
// its failure reply.
void QemuMachine::executeCommand(const std::string& command, const nlohmann::json& arguments,
                                 MachineCommandCompletion completion) {
    if (!run_ || !run_->monitorReady || run_->exited) {
        postCommandCompletion(std::move(completion),
                              MachineCommandReply{false, nullptr, kNotRunningText});
        return;
    }
    run_->monitor->execute(command, arguments,
                           [this, alive = std::weak_ptr<int>(alive_),
                            completion = std::move(completion)](const MachineCommandReply& reply) {
                               if (alive.expired()) {
                                   return;
                               }
                               postCommandCompletion(completion, reply);
                           });
}

// Adapts a plain completion to a monitor reply. Like executeCommand it does without guarded, so
// the end of the run does not swallow the answer.
MachineCommandCompletion QemuMachine::outcomeOfReply(MachineCompletion completion) {
    return [this, alive = std::weak_ptr<int>(alive_),
            completion = std::move(completion)](const MachineCommandReply& reply) {
        if (alive.expired()) {
            return;
        }
        postCompletion(completion, reply.success ? Outcome::ok() : Outcome::failure(reply.error));
    };
}

// Writes the stopped guest's state into a file and then ends the emulator. The chain is: stop the
// guest, take out the clipboard port and its device, set the bandwidth, migrate into a temporary
// file, store it under its final name, quit. A failure before the quit goes to failSave, which
// puts the guest back as it was. Refused during a start, during another save and in states other
// than running or paused.
void QemuMachine::saveState(const std::filesystem::path& path, MachineCompletion completion) {
    const auto current = state();
    if (!run_ || !run_->monitorReady || run_->exited || run_->save || run_->startCompletion ||
        (current != MachineState::running && current != MachineState::paused)) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
        return;
    }
    const auto run = run_;
    auto job = std::make_unique<SaveJob>();
    job->path = path;
    // Put beside the target, "/vm/state" giving "/vm/state.tmp", so that the rename at the end
    // stays within one directory and replaces an older state in a single step.
    job->temporary = path;
    job->temporary += ".tmp";
    job->wasRunning = current == MachineState::running;
    job->completion = std::move(completion);
    run->save = std::move(job);
    setState(MachineState::saving);
    if (!run->save->wasRunning) {
        saveGuestStopped(run);
        return;
    }
    run->save->step = SaveJob::Step::stoppingGuest;
    run->monitor->execute(
        "stop", nullptr,
        guarded(run, [this](const std::shared_ptr<Run>& target, const MachineCommandReply& reply) {
            // Normally the STOP event has already moved the save on, and this reply then has
            // nothing left to do.
            if (!target->save || target->save->step != SaveJob::Step::stoppingGuest) {
                return;
            }
            if (!reply.success) {
                failSave(target, reply.error);
                return;
            }
            // QEMU reports STOP before it answers; only a guest stopped already sends none.
            saveGuestStopped(target);
        }));
}

void QemuMachine::saveGuestStopped(const std::shared_ptr<Run>& run) {
    // The emulator refuses to save a machine with the clipboard's port: it goes out first.
    if (!run->clipboardPortPlugged) {
        unplugClipboardChardev(run);
        return;
    }
    // Unplugging takes two confirmations, the reply to device_del and the DEVICE_DELETED event, in
    // either order. Event first: clipboardPortDeleted clears the plugged flag and the reply goes
    // on. Reply first: the port still counts as plugged, and the event goes on. The timer covers
    // an event that does not come.
    auto& job = *run->save;
    job.step = SaveJob::Step::unpluggingClipboard;
    job.portRemovalTimer = std::make_unique<boost::asio::steady_timer>(queue().context());
    job.portRemovalTimer->expires_after(backend_->deviceRemovalTimeLimit());
    job.portRemovalTimer->async_wait(guarded(
        run, [this](const std::shared_ptr<Run>& current, const boost::system::error_code& error) {
            if (error || !current->save ||
                current->save->step != SaveJob::Step::unpluggingClipboard) {
                return;
            }
            failSave(current, std::string("The clipboard port: ") + kDeviceRemovalTimeoutText);
        }));
    runSaveStep(run, SaveJob::Step::unpluggingClipboard, "device_del", {{"id", kClipboardPortId}},
                [this](const std::shared_ptr<Run>& current) {
                    current->save->portRemovalAccepted = true;
                    if (!current->clipboardPortPlugged) unplugClipboardChardev(current);
                });
}

// Clears the flag whether or not a save is under way, so that it matches the emulator. It
// continues a save only after device_del was answered; before that, the reply does.
void QemuMachine::clipboardPortDeleted(const std::shared_ptr<Run>& run) {
    run->clipboardPortPlugged = false;
    if (run->save && run->save->step == SaveJob::Step::unpluggingClipboard &&
        run->save->portRemovalAccepted) {
        unplugClipboardChardev(run);
    }
}

void QemuMachine::unplugClipboardChardev(const std::shared_ptr<Run>& run) {
    // The step stays unpluggingClipboard while the character device is removed, so a timer left
    // running could still fail a save whose port is already gone. There is no timer if the port
    // was not plugged in at the start of the save.
    if (run->save->portRemovalTimer) run->save->portRemovalTimer->cancel();
    if (!run->clipboardChardevPresent) {
        prepareSave(run);
        return;
    }
    runSaveStep(run, SaveJob::Step::unpluggingClipboard, "chardev-remove",
                {{"id", kClipboardChardevId}}, [this](const std::shared_ptr<Run>& current) {
                    current->clipboardChardevPresent = false;
                    prepareSave(current);
                });
}

// QEMU's bandwidth limit applies to a migration into a file too, so it is set before the state is
// written.
void QemuMachine::prepareSave(const std::shared_ptr<Run>& run) {
    runSaveStep(run, SaveJob::Step::preparing, "migrate-set-parameters",
                {{"max-bandwidth", kSaveBandwidth}},
                [this](const std::shared_ptr<Run>& current) { saveIntoFile(current); });
}

// Sends one command of the save and calls `next` on success. The step is set before sending and
// compared again at the reply, so an answer that arrives after a timeout or failure is ignored. A
// refusal fails the save with QEMU's text.
template <class Step, class Next>
void QemuMachine::runSaveStep(const std::shared_ptr<Run>& run, Step step, const char* command,
                              const nlohmann::json& arguments, Next next) {
    run->save->step = step;
    run->monitor->execute(
        command, arguments,
        guarded(run, [this, step, next](const std::shared_ptr<Run>& current,
                                        const MachineCommandReply& reply) {
            if (!current->save || current->save->step != step) {
                return;
            }
            if (!reply.success) {
                failSave(current, reply.error);
                return;
            }
            next(current);
        }));
}

// Creates the temporary file for its owner alone, passes it to QEMU with getfd and starts the
// migration into it. This process keeps its own descriptor open, because finishSave needs it to
// flush the data.
void QemuMachine::saveIntoFile(const std::shared_ptr<Run>& run) {
    auto& job = *run->save;
    // A save that was cut short may have left its temporary file behind. It is removed so that a
    // new file is created; that it does not exist is the normal case.
    if (::unlink(job.temporary.c_str()) != 0 && errno != ENOENT) {
        failSave(run, systemError("could not remove the stale saved state: "));
        return;
    }
    common::OpenedFile opened =
        common::openRegularFile(job.temporary, common::FileOpening::creating(S_IRUSR | S_IWUSR));
    if (!opened) {
        failSave(run, "could not create the saved state: " + opened.failure);
        return;
    }
    job.descriptor = opened.descriptor.release();
    run->monitor->execute(
        "getfd", stateDescriptorArguments(),
        guarded(run,
                [this](const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
                    if (!current->save || current->save->step != SaveJob::Step::preparing) {
                        return;
                    }
                    if (!reply.success) {
                        failSave(current, reply.error);
                        return;
                    }
                    // Set before "migrate" is sent: handleEvent accepts a final status only in
                    // this step, and the event can overtake the reply.
                    current->save->step = SaveJob::Step::migrating;
                    current->monitor->execute(
                        "migrate", stateMigrationArguments(),
                        guarded(current, [this](const std::shared_ptr<Run>& target,
                                                const MachineCommandReply& answer) {
                            if (!target->save || target->save->step != SaveJob::Step::migrating) {
                                return;
                            }
                            if (!answer.success) {
                                failSave(target, answer.error);
                                return;
                            }
                            target->save->migrateAccepted = true;
                            if (target->save->migrationEnd) {
                                saveMigrationEnded(target);
                            }
                        }));
                }),
        job.descriptor);
}

// Runs once "migrate" was accepted and a final status is known. For a status other than completed,
// QEMU is asked for its error description; if it has none, the text names the status, as in
// "(migration failed)".
void QemuMachine::saveMigrationEnded(const std::shared_ptr<Run>& run) {
    auto& job = *run->save;
    const auto status = *job.migrationEnd;
    if (status == "completed") {
        finishSave(run);
        return;
    }
    // Leaves the migrating step so that further MIGRATION events no longer touch this save while
    // the query is under way.
    job.step = SaveJob::Step::finishing;
    run->monitor->execute(
        "query-migrate", nullptr,
        guarded(run, [this, status](const std::shared_ptr<Run>& current,
                                    const MachineCommandReply& reply) {
            if (!current->save) {
                return;
            }
            std::string text = "The machine's state could not be saved (migration " + status + ").";
            if (reply.success && reply.value.is_object()) {
                const auto description = reply.value.find("error-desc");
                if (description != reply.value.end() && description->is_string() &&
                    !description->get<std::string>().empty()) {
                    text = description->get<std::string>();
                }
            }
            failSave(current, text);
        }));
}

// The order makes the save survive a crash: the data is flushed, the file is renamed onto its
// final name, and the folder is synced so that the new name lasts. Only then is the emulator told
// to quit. Quitting earlier would give up the running guest before its state is known to be
// stored.
void QemuMachine::finishSave(const std::shared_ptr<Run>& run) {
    auto& job = *run->save;
    job.step = SaveJob::Step::finishing;
    if (::fdatasync(job.descriptor) != 0) {
        failSave(run, systemError("could not write the saved state: "));
        return;
    }
    // The descriptor is marked as gone before close is checked. After a failed close it must not
    // be closed again, which discardTemporary in failSave would otherwise do.
    if (::close(std::exchange(job.descriptor, -1)) != 0) {
        failSave(run, systemError("could not write the saved state: "));
        return;
    }
    if (::rename(job.temporary.c_str(), job.path.c_str()) != 0) {
        failSave(run, systemError("could not store the saved state: "));
        return;
    }
    if (!syncFolder(job.path.parent_path())) {
        // The text is built before the unlink, which could change errno.
        const auto text = systemError("could not store the saved state: ");
        // The guest goes on, so no state it would outdate may stay behind.
        ::unlink(job.path.c_str());
        failSave(run, text);
        return;
    }
    // The point of no return: from this step on the save counts as done. Even if "quit" is refused
    // or runs into the time limit and the process is killed, processEnded reports success, because
    // the file is already in place.
    job.step = SaveJob::Step::quitting;
    run->monitor->execute(
        "quit", nullptr,
        guarded(run, [this](const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
            if (!reply.success) killProcess(*current);
        }));
    armKillTimer(run);
}

// Common end of an unsuccessful save: drops the temporary file, gives the clipboard back and lets
// the guest go on. The failing step keeps a second failure, such as a late timer, from starting
// this again.
void QemuMachine::failSave(const std::shared_ptr<Run>& run, const std::string& text) {
    if (!run->save || run->save->step == SaveJob::Step::failing) {
        return;
    }
    run->save->discardTemporary();
    if (run->save->portRemovalTimer) run->save->portRemovalTimer->cancel();
    if (run->exited) {
        const auto job = std::move(run->save);
        postCompletion(take(job->completion), Outcome::failure(text));
        return;
    }
    // The guest goes on as it was, its clipboard included. Until then the save is under way,
    // and an end of the emulator meanwhile is its failure.
    run->save->step = SaveJob::Step::failing;
    // The job stays in the run until the clipboard is back. If the emulator ends first,
    // processEnded takes the job and reports the failure, and this callback then finds none.
    plugClipboardBackIn(run, [this, text](const std::shared_ptr<Run>& current) {
        const auto job = std::move(current->save);
        if (!job) return;
        endFailedSave(current, job->wasRunning, take(job->completion), text);
    });
}

// Puts the guest back into the state it had before the save and only then reports the failure,
// always with the save's original reason rather than the outcome of "cont".
void QemuMachine::endFailedSave(const std::shared_ptr<Run>& run, bool wasRunning,
                                MachineCompletion completion, const std::string& text) {
    if (run->exited) {
        postCompletion(std::move(completion), Outcome::failure(text));
        return;
    }
    if (!wasRunning) {
        setState(MachineState::paused);
        postCompletion(std::move(completion), Outcome::failure(text));
        return;
    }
    // The guest was running before the save and goes on.
    run->monitor->execute(
        "cont", nullptr,
        guarded(run, [this, completion = std::move(completion), text](
                         const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
            // The state has been saving all along, since handleEvent ignores RESUME in that state.
            // If QEMU refuses to continue, the guest is still stopped, and paused is the state
            // that says so.
            if (!current->exited && state() == MachineState::saving) {
                setState(reply.success ? MachineState::running : MachineState::paused);
            }
            postCompletion(completion, Outcome::failure(text));
        }));
}

// The value is the memory the guest should be left with, not the size of the balloon: for a guest
// with 4 GiB, 3221225472 asks it to give back 1 GiB. Success means that QEMU took the target; the
// guest moves towards it in its own time.
void QemuMachine::setBalloonTarget(std::int64_t bytes, MachineCompletion completion) {
    const auto current = state();
    if (!spec().memoryBalloon) {
        postCompletion(std::move(completion), Outcome::failure(kNoBalloonText));
    } else if (bytes < 0) {
        postCompletion(std::move(completion), Outcome::failure(kNegativeBalloonText));
    } else if (!run_ || !run_->monitorReady || run_->exited ||
               (current != MachineState::running && current != MachineState::paused)) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
    } else {
        run_->monitor->execute("balloon", {{"value", bytes}},
                               outcomeOfReply(std::move(completion)));
    }
}

// Queues the events and starts sending if nothing is in flight. The completion is posted when the
// pacer reports the batch finished, not when it is queued. An empty batch succeeds at once.
void QemuMachine::sendInput(std::vector<InputEvent> events, MachineCompletion completion) {
    if (state() != MachineState::running || !run_ || !run_->monitorReady || run_->exited) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
        return;
    }
    if (events.empty()) {
        postCompletion(std::move(completion), Outcome::ok());
        return;
    }
    // The backlog is limited, and a batch that does not fit is refused as a whole, so no part of
    // it reaches the guest.
    if (!run_->input.accepts(events.size())) {
        postCompletion(std::move(completion), Outcome::failure(kInputBacklogText));
        return;
    }
    run_->input.push(std::move(events), std::move(completion));
    sendNextInput(run_);
}

// Sends the next step if there is one, the run is live and no other step or wait is under way. One
// step at a time keeps the events in order and lets the pacing work.
void QemuMachine::sendNextInput(const std::shared_ptr<Run>& run) {
    if (run->inputBusy || !run->input.hasStep() || !isLiveRun(run)) {
        return;
    }
    // A release that comes after its press has gone still keeps its hold after that change.
    const auto sinceChange = std::chrono::steady_clock::now() - run->lastInputChange;
    // With a hold of 50 ms and 12.3 ms gone since the last change, 37.7 ms remain, and ceil makes
    // the wait 38 ms. Rounding down would wake up too early and need a second short wait.
    if (run->input.nextWait() > sinceChange) {
        waitThenSendInput(
            run, std::chrono::ceil<std::chrono::milliseconds>(run->input.nextWait() - sinceChange));
        return;
    }
    run->inputBusy = true;
    // Kept until the answer arrives, because the pacer needs the step again to tell which batches
    // it finished.
    auto step = std::make_shared<InputPacer::Step>(run->input.take());
    auto list = nlohmann::json::array();
    for (const auto& event : step->events) {
        list.push_back(event.toMonitorJSON());
    }
    run->monitor->execute("input-send-event", {{"events", std::move(list)}},
                          guarded(run, [this, step](const std::shared_ptr<Run>& current,
                                                    const MachineCommandReply& reply) {
                              inputStepAnswered(current, *step, reply);
                          }));
}

// Settles the batches that this step finished, then decides when the next step may go. The time is
// taken at the answer, so holds are measured from when QEMU had handled the change, not from when
// it was sent.
void QemuMachine::inputStepAnswered(const std::shared_ptr<Run>& run, const InputPacer::Step& step,
                                    const MachineCommandReply& reply) {
    const auto outcome = reply.success ? Outcome::ok() : Outcome::failure(reply.error);
    if (step.changes) run->lastInputChange = std::chrono::steady_clock::now();
    for (auto& finished : run->input.finish(step, outcome)) {
        postCompletion(std::move(finished.completion), std::move(finished.outcome));
    }
    // After a change the next step waits the step interval, or the hold its release keeps.
    const auto wait = step.changes ? std::max(backend_->inputStepInterval(), run->input.nextWait())
                                   : std::chrono::milliseconds::zero();
    // A step without a key or button change needs no pause. Otherwise the longer time counts: an
    // interval of 20 ms and a hold of 50 ms give a wait of 50 ms.
    if (wait <= std::chrono::milliseconds::zero()) {
        run->inputBusy = false;
        sendNextInput(run);
        return;
    }
    // The device takes one change per poll of the guest: the next one waits for that.
    waitThenSendInput(run, wait);
}

// Keeps inputBusy set while waiting, so that a sendInput call in between only queues its events
// and does not overtake the pause.
void QemuMachine::waitThenSendInput(const std::shared_ptr<Run>& run,
                                    std::chrono::milliseconds wait) {
    run->inputBusy = true;
    if (!run->inputTimer) {
        run->inputTimer = std::make_unique<boost::asio::steady_timer>(queue().context());
    }
    run->inputTimer->expires_after(wait);
    run->inputTimer->async_wait(guarded(
        run, [this](const std::shared_ptr<Run>& current, const boost::system::error_code& error) {
            if (error) return;
            current->inputBusy = false;
            sendNextInput(current);
        }));
}

// Answers the batches still queued or in flight with a failure. It is called after the monitor was
// closed, as the replies failed by the close may still finish batches or start another wait, which
// is cancelled here.
void QemuMachine::failInput(Run& run, const std::string& text) {
    if (run.inputTimer) {
        run.inputTimer->cancel();
    }
    for (auto& completion : run.input.abandon()) {
        postCompletion(std::move(completion), Outcome::failure(text));
    }
    run.inputBusy = false;
}

// Has a lock of its own, so the path can be read from a thread other than the queue's.
std::optional<std::filesystem::path> QemuMachine::displaySocketPath() const {
    std::lock_guard lock(displayMutex_);
    return displaySocket_;
}

void QemuMachine::setDisplaySocket(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(displayMutex_);
    displaySocket_ = std::move(path);
}

// With the program "qemu-system-x86_64", the line "qemu-system-x86_64: cannot open disk" loses its
// first 20 characters and becomes "cannot open disk". Lines that do not begin with the prefix are
// kept whole.
std::string QemuMachine::withoutProgramPrefix(const Run& run, const std::string& line) const {
    const std::string prefix = run.programName + ": ";
    if (!run.programName.empty() && line.rfind(prefix, 0) == 0) {
        return line.substr(prefix.size());
    }
    return line;
}

// The one place where a run with a started process ends while the machine lives on. It cleans up,
// picks the final state and answers every completion still parked in the run. The order matters:
// exited first, then the monitor, then run_, then state and completions.
void QemuMachine::processEnded(const std::shared_ptr<Run>& run, const ProcessExit& exit) {
    // Set before the monitor is closed, so that reply handlers called by the close see a dead run
    // and send no further commands.
    run->exited = true;
    if (run->killTimer) {
        run->killTimer->cancel();
    }
    setDisplaySocket(std::nullopt);
    std::string unexpected = "QEMU exited unexpectedly (" + exit.status.describe() + ")";
    if (!exit.lastErrorLine.empty()) {
        unexpected += ": " + exit.lastErrorLine;
    }
    // A save is done once its file is stored and QEMU was told to quit; before that, the end
    // of the run is the save's failure.
    const auto save = std::move(run->save);
    // The job was moved out of the run above, so handlers called during the close find no save and
    // leave it to this method.
    const bool saved = save && save->step == SaveJob::Step::quitting;
    if (save && !saved) {
        save->discardTemporary();
    }
    // Commands still waiting fail now, before the machine's state says how the run ended.
    if (run->monitor) {
        run->monitor->close();
    }
    failUsbRemovals(*run);
    failInput(*run, QmpClient::kClosedText);
    backend_->removeRunFolder(run->folder);
    // Dropped only after the monitor is closed, since guarded handlers need run_ to deliver their
    // failures, and before the state changes, since launch refuses while a run is set.
    run_.reset();

    // The failed save does not settle the machine's state. The branches below still report how the
    // run ended, for instance as an error if the emulator crashed while saving.
    if (save && !saved) {
        postCompletion(take(save->completion), Outcome::failure(unexpected));
    }
    if (saved) {
        setState(MachineState::stopped);
        postCompletion(take(save->completion), Outcome::ok());
    } else if (run->startCompletion) {
        // Picks the most useful reason for the failed start. A stop asked for by the caller comes
        // first, then a failure after which QEMU was only told to quit. Otherwise QEMU's last line
        // is used if it ended by itself or the monitor was lost, and failing that the stored
        // reason. If the monitor fails to connect because QEMU rejected an option, the caller sees
        // QEMU's complaint, not the connection error.
        std::string text;
        if (run->stopAsked) {
            text = kStoppedWhileStartingText;
        } else if (run->quitAfterFailure && run->startFailure) {
            text = *run->startFailure;
        } else {
            // QEMU's own complaint when it ended by itself (or was ending when the monitor
            // went away); otherwise what made the start fail.
            const bool endedByItself = !run->killed || exit.status.code.has_value();
            if ((endedByItself || run->monitorLost) && !exit.lastErrorLine.empty()) {
                text = withoutProgramPrefix(*run, exit.lastErrorLine);
            } else {
                text = run->startFailure.value_or(unexpected);
            }
        }
        setState(MachineState::stopped);
        postCompletion(take(run->startCompletion), Outcome::failure(text));
        // A stop during the start succeeds although the start itself fails: the machine is down,
        // as asked.
        for (auto& completion : run->stopCompletions) {
            postCompletion(take(completion), Outcome::ok());
        }
    } else if (run->stopAsked) {
        setState(MachineState::stopped);
        for (auto& completion : run->stopCompletions) {
            postCompletion(take(completion), Outcome::ok());
        }
    } else if (run->guestShutdown) {
        setState(MachineState::stopped);
        postGuestDidStop();
    } else {
        setState(MachineState::error);
        postDidStopWithError(unexpected);
    }
    // Most of these were answered by their reply handlers when the monitor closed, and were taken
    // then; what is left is answered here.
    if (run->pauseCompletion) {
        postCompletion(take(run->pauseCompletion), Outcome::failure(QmpClient::kClosedText));
    }
    if (run->resumeCompletion) {
        postCompletion(take(run->resumeCompletion), Outcome::failure(QmpClient::kClosedText));
    }
}

bool QemuMachine::monitorUp() const {
    return run_ && run_->monitorReady && !run_->exited;
}

// For callbacks that hold on to a particular run across commands. The pointer may be null or
// belong to an earlier run, and both count as not live.
bool QemuMachine::isLiveRun(const std::shared_ptr<Run>& run) const {
    return run && run == run_ && run->monitorReady && !run->exited;
}

// A controller is reported only while devices can be plugged in, which needs the monitor. The
// attach methods put their devices on its bus "xhci.0".
UsbControllerKind QemuMachine::usbController() const {
    return spec().usbController && monitorUp() ? UsbControllerKind::xhci : UsbControllerKind::none;
}

// Plugs in a disk image in three commands, each sent when the one before has succeeded: add-fd
// passes the descriptor into a new set, blockdev-add opens it as a raw node, and device_add
// creates the stick. A failure undoes the earlier steps. The descriptor is not closed here. The
// handlers avoid guarded because the completion travels with them and must be answered even when
// the run ends halfway.
void QemuMachine::attachUsbStorage(int fd, bool readOnly, UsbAttachCompletion completion) {
    if (!monitorUp()) {
        postUsbAttachCompletion(std::move(completion), Outcome::failure(kNotRunningText), {});
        return;
    }
    const auto run = run_;
    std::string id = "usbdisk" + std::to_string(run->nextUsbDisk++);
    const std::int64_t fdset = run->nextFdset++;
    run->monitor->execute(
        "add-fd", {{"fdset-id", fdset}},
        [this, alive = std::weak_ptr<int>(alive_), weakRun = std::weak_ptr<Run>(run),
         id = std::move(id), fdset, readOnly,
         completion = std::move(completion)](const MachineCommandReply& reply) mutable {
            if (alive.expired()) {
                return;
            }
            const auto current = weakRun.lock();
            // The command may have succeeded just before the run ended. There is nothing to undo
            // then, as the set went with the emulator, and the caller hears that the machine is
            // not running.
            if (!reply.success || !isLiveRun(current)) {
                postUsbAttachCompletion(std::move(completion),
                                        Outcome::failure(reply.success ? std::string(kNotRunningText)
                                                                       : reply.error),
                                        {});
                return;
            }
            const nlohmann::json file{{"driver", "file"},
                                      {"filename", "/dev/fdset/" + std::to_string(fdset)},
                                      {"read-only", readOnly}};
            current->monitor->execute(
                "blockdev-add",
                {{"driver", "raw"}, {"node-name", id}, {"read-only", readOnly}, {"file", file}},
                [this, alive, weakRun, id, fdset,
                 completion = std::move(completion)](const MachineCommandReply& added) mutable {
                    if (alive.expired()) {
                        return;
                    }
                    const auto current = weakRun.lock();
                    if (!added.success) {
                        // No node exists yet, so false limits the undo to the descriptor set. The
                        // caller is answered after the undo, with the error that started it.
                        undoUsbStorage(current, id, fdset, false,
                                       [this, completion = std::move(completion),
                                        error = added.error]() mutable {
                                           postUsbAttachCompletion(std::move(completion),
                                                                   Outcome::failure(error), {});
                                       });
                        return;
                    }
                    usbStorageNodeAdded(current, id, fdset, std::move(completion));
                });
        },
        fd);
}

// Last step of attaching a stick. The block node and the device share one id, so the id in
// DEVICE_DELETED also names the node to delete afterwards.
void QemuMachine::usbStorageNodeAdded(const std::shared_ptr<Run>& run, std::string id,
                                      std::int64_t fdset, UsbAttachCompletion completion) {
    if (!isLiveRun(run)) {
        postUsbAttachCompletion(std::move(completion), Outcome::failure(kNotRunningText), {});
        return;
    }
    run->monitor->execute(
        "device_add",
        {{"driver", "usb-storage"}, {"bus", "xhci.0"}, {"drive", id}, {"id", id},
         {"removable", true}},
        [this, alive = std::weak_ptr<int>(alive_), weakRun = std::weak_ptr<Run>(run), id, fdset,
         completion = std::move(completion)](const MachineCommandReply& reply) mutable {
            if (alive.expired()) {
                return;
            }
            const auto current = weakRun.lock();
            if (!reply.success) {
                undoUsbStorage(current, id, fdset, true,
                               [this, completion = std::move(completion),
                                error = reply.error]() mutable {
                                   postUsbAttachCompletion(std::move(completion),
                                                           Outcome::failure(error), {});
                               });
                return;
            }
            // Recorded only once the device exists. finishUsbRemoval reads the set from here to
            // know what else has to be released.
            if (current) {
                current->usbDevices[id] = fdset;
            }
            postUsbAttachCompletion(std::move(completion), Outcome::ok(), id);
        });
}

// Releases what a stick leaves in the emulator: the block node if it was added, then the
// descriptor set. The node goes first because it has the set's descriptor open. Serves both a
// failed attach and a finished detach. If the run is no longer live nothing is sent, and `then` is
// called at once.
void QemuMachine::undoUsbStorage(const std::shared_ptr<Run>& run, const std::string& id,
                                 std::int64_t fdset, bool nodeAdded, std::function<void()> then) {
    if (!isLiveRun(run)) {
        then();
        return;
    }
    // The undo's own failures are not reported: the step that failed is what the caller hears.
    auto removeSet = [this, alive = std::weak_ptr<int>(alive_), weakRun = std::weak_ptr<Run>(run),
                      fdset, then = std::move(then)](const MachineCommandReply&) mutable {
        if (alive.expired()) {
            return;
        }
        const auto current = weakRun.lock();
        if (!isLiveRun(current)) {
            then();
            return;
        }
        current->monitor->execute("remove-fd", {{"fdset-id", fdset}},
                                  [alive, then = std::move(then)](const MachineCommandReply&) {
                                      if (!alive.expired()) {
                                          then();
                                      }
                                  });
    };
    if (nodeAdded) {
        run->monitor->execute("blockdev-del", {{"node-name", id}}, std::move(removeSet));
    } else {
        // Without a node to delete, the second stage is entered directly with a made-up reply,
        // which it ignores anyway.
        removeSet(MachineCommandReply{true, nullptr, {}});
    }
}

// Passes a USB device of the host through to the guest, chosen by its bus number and its address
// on that bus. There is no image behind it, so a single device_add is enough and a refusal leaves
// nothing to undo.
void QemuMachine::attachUsbHost(std::uint8_t bus, std::uint8_t address,
                                UsbAttachCompletion completion) {
    if (!monitorUp()) {
        postUsbAttachCompletion(std::move(completion), Outcome::failure(kNotRunningText), {});
        return;
    }
    const auto run = run_;
    std::string id = "usbhost" + std::to_string(run->nextUsbHost++);
    run->monitor->execute(
        "device_add",
        {{"driver", "usb-host"}, {"bus", "xhci.0"}, {"hostbus", bus}, {"hostaddr", address},
         {"id", id}},
        [this, alive = std::weak_ptr<int>(alive_), weakRun = std::weak_ptr<Run>(run), id,
         completion = std::move(completion)](const MachineCommandReply& reply) mutable {
            if (alive.expired()) {
                return;
            }
            if (!reply.success) {
                postUsbAttachCompletion(std::move(completion), Outcome::failure(reply.error), {});
                return;
            }
            if (const auto current = weakRun.lock()) {
                // The empty value marks a device without a descriptor set, so that a detach skips
                // the block node cleanup.
                current->usbDevices[id] = std::nullopt;
            }
            postUsbAttachCompletion(std::move(completion), Outcome::ok(), id);
        });
}

// device_del only asks for the removal; the DEVICE_DELETED event tells that the device is gone.
// The detach succeeds when both have arrived and fails on a refusal or at the time limit. An id
// that was not attached here is not checked: QEMU's refusal answers it.
void QemuMachine::detachUsbDevice(const std::string& deviceId, MachineCompletion completion) {
    if (!monitorUp()) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
        return;
    }
    const auto run = run_;
    if (run->usbRemovals.contains(deviceId)) {
        postCompletion(std::move(completion), Outcome::failure(kDeviceBeingRemovedText));
        return;
    }
    // The entry is made before the command is sent, so that an event overtaking the reply finds
    // it. It also makes a second detach of the same device fail until this one is over.
    auto& removal = run->usbRemovals[deviceId];
    removal.completion = std::move(completion);
    removal.timer = std::make_unique<boost::asio::steady_timer>(queue().context());
    removal.timer->expires_after(backend_->deviceRemovalTimeLimit());
    removal.timer->async_wait(guarded(
        run, [this, deviceId](const std::shared_ptr<Run>& current,
                              const boost::system::error_code& error) {
            if (!error) {
                finishUsbRemoval(current, deviceId, std::string(kDeviceRemovalTimeoutText));
            }
        }));
    run->monitor->execute(
        "device_del", {{"id", deviceId}},
        [this, alive = std::weak_ptr<int>(alive_), weakRun = std::weak_ptr<Run>(run),
         deviceId](const MachineCommandReply& reply) {
            const auto current = weakRun.lock();
            if (alive.expired() || !current) {
                return;
            }
            // The entry may be gone already if the time limit passed first; the caller has had an
            // answer then.
            const auto removal = current->usbRemovals.find(deviceId);
            if (removal == current->usbRemovals.end()) {
                return;
            }
            if (!reply.success) {
                finishUsbRemoval(current, deviceId, reply.error);
                return;
            }
            removal->second.replied = true;
            if (removal->second.deleted) {
                finishUsbRemoval(current, deviceId, std::nullopt);
            }
        });
}

// Takes the DEVICE_DELETED events that are not about the clipboard port. A waiting detach is
// finished only if device_del was answered; otherwise the reply finishes it.
void QemuMachine::usbDeviceDeleted(const std::shared_ptr<Run>& run, const std::string& id) {
    const auto removal = run->usbRemovals.find(id);
    if (removal == run->usbRemovals.end()) {
        run->usbDevices.erase(id);
        return;
    }
    removal->second.deleted = true;
    if (removal->second.replied) {
        finishUsbRemoval(run, id, std::nullopt);
    }
}

// The single exit of a detach, for success, refusal and timeout. The entry is erased before
// anything is posted, so a later reply, event or timer finds nothing and cannot answer twice.
void QemuMachine::finishUsbRemoval(const std::shared_ptr<Run>& run, const std::string& id,
                                   std::optional<std::string> error) {
    const auto found = run->usbRemovals.find(id);
    if (found == run->usbRemovals.end()) {
        return;
    }
    auto completion = take(found->second.completion);
    if (found->second.timer) {
        found->second.timer->cancel();
    }
    run->usbRemovals.erase(found);
    // The device stays in usbDevices after a failure, as it may still be plugged in, and another
    // detach can be tried.
    if (error) {
        postCompletion(std::move(completion), Outcome::failure(*error));
        return;
    }
    // The guest has let the device go; a stick's block node and descriptor set go with it.
    const auto device = run->usbDevices.find(id);
    const auto fdset = device != run->usbDevices.end() ? device->second : std::nullopt;
    run->usbDevices.erase(id);
    if (!fdset) {
        postCompletion(std::move(completion), Outcome::ok());
        return;
    }
    // The guest no longer has the device, so the detach succeeds even if the cleanup commands are
    // refused.
    undoUsbStorage(run, id, *fdset, true,
                   [this, completion = std::move(completion)]() mutable {
                       postCompletion(std::move(completion), Outcome::ok());
                   });
}

// Answers the detaches still waiting when the run ends. The timers are cancelled so that none of
// them reports a timeout for an entry that no longer exists.
void QemuMachine::failUsbRemovals(Run& run) {
    for (auto& [id, removal] : run.usbRemovals) {
        if (removal.timer) {
            removal.timer->cancel();
        }
        postCompletion(take(removal.completion), Outcome::failure(QmpClient::kClosedText));
    }
    run.usbRemovals.clear();
}

// Present only while an emulator process runs with a share configured, so callers can also use it
// as the test that the share is in use.
std::optional<std::string> QemuMachine::shareTag() const {
    if (!spec().share || !run_ || !run_->process || run_->exited) {
        return std::nullopt;
    }
    return spec().share->tag;
}

// Folders can join a running machine only if the emulator got its own mount namespace at the
// start, which prepareShares does under this same host condition.
bool QemuMachine::sharesBindable() const {
    return shareTag() && host().sharesNamespace;
}

// Checks that a folder can be added or removed now, and gives its path in the share folder. When
// it returns nothing, the completion has already been moved out and answered, so the caller just
// returns.
std::optional<std::filesystem::path> QemuMachine::shareEntry(const std::string& name,
                                                             MachineCompletion& completion) {
    if (!sharesBindable()) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
        return std::nullopt;
    }
    if (!isValidPathComponent(name)) {
        postCompletion(std::move(completion),
                       Outcome::failure("invalid share name '" + name + "'"));
        return std::nullopt;
    }
    return shareFolderPath(run_->folder) / name;
}

// Makes a folder of the host visible to the running guest: an empty directory is created in the
// share folder and the host folder is bound over it inside the emulator's namespace, reached
// through the process descriptor.
void QemuMachine::bindShare(const std::string& name, const std::filesystem::path& hostPath,
                            bool readOnly, MachineCompletion completion) {
    const auto entry = shareEntry(name, completion);
    if (!entry) {
        return;
    }
    if (::mkdir(entry->c_str(), 0700) != 0) {
        const int error = errno;
        struct stat status {};
        // An existing entry is fine if it is a directory. lstat does not follow links, so a
        // symbolic link to a directory is refused like a plain file, with the text for ENOTDIR.
        // The first errno was saved because lstat may overwrite it.
        if (error != EEXIST || ::lstat(entry->c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            postCompletion(std::move(completion),
                           Outcome::failure(std::strerror(error == EEXIST ? ENOTDIR : error)));
            return;
        }
    }
    postCompletion(std::move(completion),
                   backend_->bindIntoNamespace(run_->process->pidDescriptor(), hostPath, *entry,
                                               readOnly));
}

// Unmounts first and removes the mount point afterwards. If the unmount fails, the directory
// stays, as the guest may still be using it.
void QemuMachine::unbindShare(const std::string& name, MachineCompletion completion) {
    const auto entry = shareEntry(name, completion);
    if (!entry) {
        return;
    }
    auto outcome = backend_->unmountInNamespace(run_->process->pidDescriptor(), *entry);
    // rmdir removes empty directories only, so it cannot delete the contents of a folder. A mount
    // point that is already missing counts as success.
    if (outcome.success && ::rmdir(entry->c_str()) != 0 && errno != ENOENT) {
        outcome = Outcome::failure(std::strerror(errno));
    }
    postCompletion(std::move(completion), std::move(outcome));
}

// Ends the run at once when the machine is destroyed, without waiting for the process to exit.
// processEnded will not run for it any more, because its handler is guarded, so the cleanup and
// the answers to open completions are done here as well.
void QemuMachine::teardown() {
    const auto run = run_;
    setDisplaySocket(std::nullopt);
    if (run) {
        if (run->process && !run->exited) {
            // Set before the process is ended, so that a handler called from here on takes the run
            // for finished.
            run->exited = true;
            run->process->terminate();
        }
        run->exited = true;
        if (run->killTimer) {
            run->killTimer->cancel();
        }
        if (const auto save = std::move(run->save)) {
            // The same rule as in processEnded: once the save has reached quitting its file is
            // stored, and it is a success even though the emulator is ended from here.
            const bool saved = save->step == SaveJob::Step::quitting;
            if (!saved) {
                save->discardTemporary();
            }
            postCompletion(take(save->completion),
                           saved ? Outcome::ok() : Outcome::failure(QmpClient::kClosedText));
        }
        // run_ and alive_ are still set at this point, so commands that fail because of the close
        // can still answer their callers.
        if (run->monitor) {
            run->monitor->close();
        }
        failUsbRemovals(*run);
        failInput(*run, QmpClient::kClosedText);
        if (!run->folder.empty()) {
            backend_->removeRunFolder(run->folder);
        }
        if (run->startCompletion) {
            postCompletion(take(run->startCompletion), Outcome::failure(kStoppedWhileStartingText));
        }
        for (auto& completion : run->stopCompletions) {
            postCompletion(take(completion), Outcome::ok());
        }
        if (run->pauseCompletion) {
            postCompletion(take(run->pauseCompletion), Outcome::failure(QmpClient::kClosedText));
        }
        if (run->resumeCompletion) {
            postCompletion(take(run->resumeCompletion), Outcome::failure(QmpClient::kClosedText));
        }
        setState(MachineState::stopped);
    }
    run_.reset();
    // From here on, callbacks still queued or held elsewhere see an expired pointer and return
    // before they touch the destroyed machine.
    alive_.reset();
}

}  // namespace brennix
