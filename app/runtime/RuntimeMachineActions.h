#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/AppEvent.h"
#include "library/MachineActions.h"

namespace brennix {

class BrennixManager;
class VirtualMachineManager;

// The main window's lifecycle actions. A machine that is not headless is started by opening its
// window when one can be shown; otherwise it runs in a headless runner. The requests meant for
// an open machine window are posted as events, which the window answers. A request that the machine's state does not allow is refused by the
// run-time manager's checks, quietly for remote sources.
//
// Main thread only.
class RuntimeMachineActions : public MachineActions {
public:
    // What the actions work with; every member left empty gets its production default.
    struct Services {
        // Runs the machine `name` in a new headless runner, started with `source`; default:
        // VirtualMachineHeadless::launch.
        std::function<void(BrennixManager& library, const std::string& name,
                           OperationSource source)>
            launchHeadless;
        // Default: EventBus::shared().post.
        std::function<void(AppEvent event)> postEvent;
        // Opens the machine's window, which then starts the machine (or shows it, when it runs
        // already), or brings an open one up; false when no window can be shown. Default: none
        // (machines run headless).
        std::function<bool(const std::string& name)> openMachineWindow;
    };

    static constexpr const char* kPasswordProtected = "Virtual Machine is Password Protected";

    explicit RuntimeMachineActions(BrennixManager& library, Services services = {});

    // `select` concerns the main window's list, which selects the machine itself.
    void startVM(const MachineTarget& target, bool select, OperationSource source) override;
    // "The virtual machine is not ready to start." while the machine's manager has a start under
    // way or the end of its last run still to come; the busy message while another operation
    // holds the machine.
    std::optional<std::string> startRefusal(const std::string& name) override;
    void stopVM(const MachineTarget& target, bool select, OperationSource source) override;
    void shutdownVM(const MachineTarget& target, bool select, OperationSource source) override;
    void pauseVM(const MachineTarget& target, OperationSource source) override;
    void suspendVM(const MachineTarget& target, OperationSource source) override;
    void restartVM(const MachineTarget& target, OperationSource source) override;
    Outcome deleteVM(const MachineTarget& target) override;

private:
    std::shared_ptr<VirtualMachineManager> managerOf(const std::string& name) const;
    // Whether the machine that bears the target's name now is another than the one the target
    // was opened on (its manager's, else its configuration's identifier): then the refusal is
    // said as the action's other refusals are, and the action does nothing.
    bool refusedAsReplaced(const MachineTarget& target, OperationSource source);

    BrennixManager& library_;
    Services services_;
};

}  // namespace brennix
