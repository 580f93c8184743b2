/*
 * Creates and drops the handles of machines, derives their state from them, and answers whether an
 * operation on a machine has to be refused. A refusal is an optional text: none means go ahead,
 * otherwise it is the message to show. A window's target remembers the id its configuration had on
 * opening, and later checks compare that with the id now found under the same name. The mutex is
 * held only briefly around the builder and the remembered lock answers, not while configurations
 * are read.
 */
#include "core/BundleLayout.h"
#include "core/LogManager.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"

namespace brennix {

std::optional<std::string> BrennixManager::hostCannotRunRefusal(
    const std::string& name, const VirtualMachineConfig& config) {
    if (config.general.os != OperatingSystem::macOS) return std::nullopt;
    return "Cannot start " + name + ": it is a macOS guest, and this host runs no macOS guest";
}

// A configuration that does not read returns early and leaves the assigned handle as it was. A
// refusal or a missing builder goes on to the end and assigns null in its place.
std::shared_ptr<MachineHandle> BrennixManager::makeVirtualMachineManager(const std::string& name,
                                                                         OperationSource source) {
    const auto config = configRead(name, false);
    if (!config) return nullptr;

    std::shared_ptr<MachineHandle> handle;
    if (const auto refusal = hostCannotRunRefusal(name, *config)) {
        LogManager::shared().log(name, LogType::error, *refusal);
    } else {
        MachineBuilder builder;
        {
            // Copied under the mutex but called after its release, because the builder receives
            // this manager and may call methods that take the same mutex.
            const std::lock_guard lock(mutex_);
            builder = builder_;
        }
        if (builder) {
            handle = builder(*this, name, *config, source);
        } else {
            LogManager::shared().log(
                name, LogType::error,
                "Error creating Virtual Machine no machine builder is installed");
        }
    }
    assignVirtualMachine(name, handle);
    return handle;
}

void BrennixManager::removeVirtualMachine(const std::string& name) {
    assignVirtualMachine(name, nullptr);
}

// A machine without a handle counts as stopped.
MachineState BrennixManager::machineState(const std::string& name) const {
    const auto handle = virtualMachine(name);
    return handle ? handle->state() : MachineState::stopped;
}

std::string BrennixManager::noLongerExistsMessage(const std::string& name) {
    return "Virtual Machine \"" + name + "\" no longer exists.";
}

std::string BrennixManager::replacedWhileOpenMessage(const std::string& name) {
    return "Virtual Machine \"" + name + "\" was renamed or replaced while this window was open.";
}

// The name alone proves nothing, since another machine may have taken it; the id decides. A
// configuration that does not read is refused too, because the id cannot be compared.
std::optional<std::string> BrennixManager::identityRefusal(const std::string& name,
                                                           const common::UUID& expected) {
    const auto standing = configRead(name, true);
    if (!standing) {
        return "The configuration of \"" + name +
               "\" does not read, so it cannot be told whether it is the machine this window "
               "was opened on: " +
               standing.message();
    }
    if (standing->general.id != expected) return replacedWhileOpenMessage(name);
    return std::nullopt;
}

// A target not opened on a machine is not checked. Otherwise the missing bundle is tested first,
// then the id if one was recorded on opening.
std::optional<std::string> BrennixManager::targetRefusal(const MachineTarget& target) {
    if (!target.opened()) return std::nullopt;
    // Gone since it was opened: said as such, not as a configuration that does not read.
    const auto bundle = bundleURL(target.name());
    if (bundle && !itemExists(*bundle)) return noLongerExistsMessage(target.name());
    if (const auto& id = target.openedId()) return identityRefusal(target.name(), *id);
    // No id was recorded, so the configuration did not read on opening. If it reads now, it is not
    // what the window was opened on; if it still does not, nothing has visibly changed and there
    // is no refusal.
    if (configRead(target.name(), true)) return replacedWhileOpenMessage(target.name());
    return std::nullopt;
}

// An unreadable configuration still gives an opened target, only without an id; targetRefusal
// relies on that difference.
MachineTarget BrennixManager::openedTarget(const std::string& name) {
    const auto config = configRead(name, true);
    return MachineTarget::openedOn(name, config ? std::optional(config->general.id) : std::nullopt);
}

// The caller supplies the wording, and this decides only whether it applies.
std::optional<std::string> BrennixManager::notStoppedRefusal(const std::string& name,
                                                             std::string_view notStopped) const {
    const MachineState state = machineState(name);
    // Error: the emulator ended on its own, and nothing of it is left.
    if (state == MachineState::stopped || state == MachineState::error) return std::nullopt;
    return std::string(notStopped);
}

// Judged by the file in the bundle alone, so it works without a handle.
bool BrennixManager::hasSuspendState(const std::string& name) const {
    const auto bundle = bundleURL(name);
    return bundle && itemExists(suspendStatePath(*bundle));
}

bool BrennixManager::hasRunningVirtualMachine() const {
    for (const auto& [name, handle] : virtualMachines()) {
        if (!handle) continue;
        // Error: the emulator ended on its own, and nothing of the machine is left to stop.
        const MachineState state = handle->state();
        if (state != MachineState::stopped && state != MachineState::error) return true;
    }
    return false;
}

// Answers from memory when it can, so a password set or removed later does not show here until the
// remembered entry changes.
bool BrennixManager::isLocked(const std::string& name) {
    {
        const std::lock_guard lock(mutex_);
        if (const auto found = locks_.find(name); found != locks_.end()) return found->second;
    }
    const auto bundle = bundleURL(name);
    // Not remembered either, so a machine that later appears under this name is judged by its own
    // configuration.
    if (!bundle || !itemExists(*bundle)) return false;
    // An unreadable configuration answers false without being remembered, so that a
    // protected machine is locked again once its configuration reads.
    const auto config = configRead(name, true);
    if (!config) return false;
    // An empty hash counts as no password.
    const bool locked =
        config->security.passwordHashed && !config->security.passwordHashed->empty();
    const std::lock_guard lock(mutex_);
    locks_[name] = locked;
    return locked;
}

// May be called from any thread: willChange runs directly on the main thread, or where no main
// queue is installed, and is posted otherwise.
void BrennixManager::refreshRunningState() {
    if (!MainQueue::isInstalled() || MainQueue::shared().isMainThread()) {
        willChange();
    } else {
        postToMain([this] { willChange(); });
    }
    int running = 0;
    for (const auto& [name, handle] : virtualMachines()) {
        if (handle && handle->state() != MachineState::stopped) ++running;
    }
    // The count is taken on the calling thread and posted by value, while the widget refresh below
    // runs on the calling thread itself.
    postToMain([this, running] { hooks_.runningCountChanged(running); });
    hooks_.refreshWidgetData(*this);
}

}  // namespace brennix
