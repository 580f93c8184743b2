#include "platform/virt/QemuMachine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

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

template <class T>
T take(T& value) {
    return std::exchange(value, T{});
}

void makePrivateDirectory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::runtime_error("Cannot create " + path.string() + ": " + std::strerror(errno));
    }
}

}  // namespace

// One run of the machine: one emulator process, from start until it has ended.
struct QemuMachine::Run {
    std::uint64_t number = 0;
    std::filesystem::path folder;
    std::string programName;
    std::shared_ptr<EmulatorProcess> process;
    std::shared_ptr<QmpChannel> monitor;
    std::unique_ptr<boost::asio::steady_timer> killTimer;

    bool monitorReady = false;
    bool continueSent = false;
    bool exited = false;
    bool killed = false;
    bool guestShutdown = false;
    bool monitorLost = false;
    bool stopAsked = false;

    MachineStartHook hook;
    MachineCompletion startCompletion;
    std::optional<std::string> startFailure;
    std::vector<MachineCompletion> stopCompletions;
    MachineCompletion pauseCompletion;
    MachineCompletion resumeCompletion;
};

std::shared_ptr<QemuMachineBackend> QemuMachineBackend::system() {
    return std::make_shared<SystemBackend>();
}

QemuMachine::QemuMachine(MachineSpec spec, std::shared_ptr<MachineQueue> queue,
                         HostCapabilities host, std::string name,
                         std::shared_ptr<QemuMachineBackend> backend)
    : Machine(std::move(spec), std::move(queue)),
      host_(std::move(host)),
      name_(std::move(name)),
      backend_(backend ? std::move(backend) : QemuMachineBackend::system()),
      alive_(std::make_shared<int>(0)) {}

QemuMachine::~QemuMachine() {
    if (queue().isCurrent()) {
        teardown();
    } else {
        queue().sync([this] { teardown(); });
    }
}

template <class Handler>
auto QemuMachine::guarded(const std::shared_ptr<Run>& run, Handler handler) {
    return [this, alive = std::weak_ptr<int>(alive_), weakRun = std::weak_ptr<Run>(run),
            handler = std::move(handler)](auto&&... arguments) mutable {
        const auto current = weakRun.lock();
        if (alive.expired() || !current || current != run_) {
            return;
        }
        handler(current, std::forward<decltype(arguments)>(arguments)...);
    };
}

bool QemuMachine::canStop() const {
    return run_ && run_->process && !run_->exited && state() != MachineState::stopping;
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
    if (!canStart() || run_) {
        postCompletion(std::move(completion), Outcome::failure(kCannotStartText));
        return;
    }
    auto run = std::make_shared<Run>();
    run->number = ++runCount_;
    run->hook = std::move(hook);
    run->startCompletion = std::move(completion);
    run_ = run;
    setState(MachineState::starting);

    std::vector<int> taps;
    const auto closeTaps = [&taps] {
        for (const int tap : taps) ::close(tap);
        taps.clear();
    };
    try {
        run->folder = backend_->createRunFolder();
        const auto commandLine = makeQemuCommandLine(spec(), host_, run->folder);
        ChildSetup setup;
        setup.arguments = commandLine.arguments;
        run->programName = std::filesystem::path(setup.arguments.front()).filename().string();
        for (const auto& passed : commandLine.descriptors) {
            int descriptor = -1;
            if (passed.kind == PassedDescriptor::Kind::serialPort) {
                descriptor = spec().serialPorts.at(passed.index).guestEnd.get();
                if (descriptor < 0) {
                    throw std::runtime_error("Serial port " + std::to_string(passed.index + 1) +
                                             " has no socket.");
                }
            } else {
                const auto& attachment = spec().networkDevices.at(passed.index).attachment;
                const auto& bridge = std::get<BridgeNetworkAttachment>(attachment).bridge;
                descriptor = backend_->openBridgeTap(host_.bridgeHelper, bridge);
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

    run->monitor = backend_->connectMonitor(
        queue(), qmpSocketPath(run->folder),
        guarded(run, [this](const std::shared_ptr<Run>& current, const std::string& event,
                            const nlohmann::json& data) { handleEvent(current, event, data); }),
        guarded(run,
                [this](const std::shared_ptr<Run>& current,
                       const std::optional<std::string>& error) { monitorReady(current, error); }));
}

void QemuMachine::prepareShares(Run& run, ChildSetup& setup) {
    if (!spec().share) {
        return;
    }
    const auto shareFolder = shareFolderPath(run.folder);
    makePrivateDirectory(shareFolder);
    if (!host_.sharesNamespace) {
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
        if (!isValidPathComponent(name)) {
            throw std::runtime_error("Invalid share name '" + name + "'");
        }
        const auto target = shareFolder / name;
        makePrivateDirectory(target);
        mounts.binds.push_back({directory.path, target, directory.readOnly});
    }
    setup.privateMounts = std::move(mounts);
}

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
    if (!run->hook) {
        continueStart(run);
        return;
    }
    boost::asio::post(
        queue().context(), guarded(run, [this](const std::shared_ptr<Run>& current) {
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

void QemuMachine::continueStart(const std::shared_ptr<Run>& run) {
    if (run->stopAsked || !run->startCompletion) {
        return;
    }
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

void QemuMachine::becomeRunning(const std::shared_ptr<Run>& run) {
    if (!run->startCompletion || run->startFailure || run->stopAsked || run->exited) {
        return;
    }
    setState(MachineState::running);
    postCompletion(take(run->startCompletion), Outcome::ok());
}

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

void QemuMachine::killProcess(Run& run) {
    if (run.exited || run.killed || !run.process) {
        return;
    }
    run.killed = true;
    run.process->kill();
}

void QemuMachine::handleEvent(const std::shared_ptr<Run>& run, const std::string& event,
                              const nlohmann::json& data) {
    if (run->exited) {
        return;
    }
    const auto current = state();
    if (event == "RESUME") {
        if (current == MachineState::starting && run->continueSent) {
            becomeRunning(run);
        } else if (current == MachineState::resuming) {
            finishResume(*run);
        } else if (current == MachineState::paused) {
            setState(MachineState::running);
        }
    } else if (event == "STOP") {
        if (current == MachineState::pausing) {
            finishPause(*run);
        } else if (current == MachineState::running) {
            setState(MachineState::paused);
        }
    } else if (event == "SHUTDOWN") {
        if (data.is_object() && data.value("guest", false)) {
            run->guestShutdown = true;
        }
    }
}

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
                if (!current->exited && state() == MachineState::resuming) {
                    setState(MachineState::paused);
                }
                postCompletion(take(current->resumeCompletion), Outcome::failure(reply.error));
                return;
            }
            finishResume(*current);
        }));
}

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

void QemuMachine::stop(MachineCompletion completion) {
    if (!canStop()) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
        return;
    }
    const auto run = run_;
    run->stopAsked = true;
    run->stopCompletions.push_back(std::move(completion));
    setState(MachineState::stopping);
    if (!run->monitorReady) {
        killProcess(*run);
        return;
    }
    run->monitor->execute(
        "quit", nullptr,
        guarded(run, [this](const std::shared_ptr<Run>& current, const MachineCommandReply& reply) {
            if (!reply.success) killProcess(*current);
        }));
    run->killTimer = std::make_unique<boost::asio::steady_timer>(queue().context());
    run->killTimer->expires_after(backend_->quitTimeLimit());
    run->killTimer->async_wait(guarded(
        run, [this](const std::shared_ptr<Run>& current, const boost::system::error_code& error) {
            if (!error) killProcess(*current);
        }));
}

void QemuMachine::requestStop(MachineCompletion completion) {
    if (!canRequestStop() || !run_ || !run_->monitorReady) {
        postCompletion(std::move(completion), Outcome::failure(kNotRunningText));
        return;
    }
    run_->monitor->execute("system_powerdown", nullptr,
                           [this, alive = std::weak_ptr<int>(alive_),
                            completion = std::move(completion)](const MachineCommandReply& reply) {
                               if (alive.expired()) {
                                   return;
                               }
                               postCompletion(completion, reply.success
                                                              ? Outcome::ok()
                                                              : Outcome::failure(reply.error));
                           });
}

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

std::string QemuMachine::withoutProgramPrefix(const Run& run, const std::string& line) const {
    const std::string prefix = run.programName + ": ";
    if (!run.programName.empty() && line.rfind(prefix, 0) == 0) {
        return line.substr(prefix.size());
    }
    return line;
}

void QemuMachine::processEnded(const std::shared_ptr<Run>& run, const ProcessExit& exit) {
    run->exited = true;
    if (run->killTimer) {
        run->killTimer->cancel();
    }
    // Commands still waiting fail now, before the machine's state says how the run ended.
    if (run->monitor) {
        run->monitor->close();
    }
    backend_->removeRunFolder(run->folder);
    run_.reset();

    std::string unexpected = "QEMU exited unexpectedly (" + exit.status.describe() + ")";
    if (!exit.lastErrorLine.empty()) {
        unexpected += ": " + exit.lastErrorLine;
    }
    if (run->startCompletion) {
        std::string text;
        if (run->stopAsked) {
            text = kStoppedWhileStartingText;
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
    if (run->pauseCompletion) {
        postCompletion(take(run->pauseCompletion), Outcome::failure(QmpClient::kClosedText));
    }
    if (run->resumeCompletion) {
        postCompletion(take(run->resumeCompletion), Outcome::failure(QmpClient::kClosedText));
    }
}

void QemuMachine::teardown() {
    const auto run = run_;
    if (run) {
        if (run->process && !run->exited) {
            run->exited = true;
            run->process->terminate();
        }
        run->exited = true;
        if (run->killTimer) {
            run->killTimer->cancel();
        }
        if (run->monitor) {
            run->monitor->close();
        }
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
    alive_.reset();
}

// TODO(runtime): replaced by the real save, restore, balloon and input paths.
void QemuMachine::saveState(const std::filesystem::path&, MachineCompletion completion) {
    postCompletion(std::move(completion), Outcome::failure("Saving is not available."));
}

void QemuMachine::startFromSavedState(const std::filesystem::path&, MachineStartHook,
                                      MachineCompletion completion) {
    postCompletion(std::move(completion), Outcome::failure("Restoring is not available."));
}

void QemuMachine::setBalloonTarget(std::int64_t, MachineCompletion completion) {
    postCompletion(std::move(completion), Outcome::failure("No balloon."));
}

void QemuMachine::sendInput(std::vector<InputEvent>, MachineCompletion completion) {
    postCompletion(std::move(completion), Outcome::failure("No input."));
}

std::optional<std::filesystem::path> QemuMachine::displaySocketPath() const { return std::nullopt; }

}  // namespace brennix
