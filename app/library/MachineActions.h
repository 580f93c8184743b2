#pragma once

#include <optional>
#include <string>

#include "common/Outcome.h"
#include "core/Installable.h"
#include "core/OperationSource.h"
#include "library/MachineTarget.h"

namespace brennix {

// The lifecycle actions on one machine as the main window carries them out. The runtime side
// implements it and installs the one instance; while none is installed the main window's
// lifecycle actions do nothing. Called on the main thread.
//
// Each action names its machine by a target: a window, menu or job passes the machine it was
// opened on, and the action is refused, said as its other refusals are, once another machine
// bears the name (BrennixManager::targetRefusal).
class MachineActions : public Installable<MachineActions> {
public:
    virtual ~MachineActions() = default;

    virtual void startVM(const MachineTarget& target, bool select, OperationSource source) = 0;
    // Why a start of the machine asked for now would not start it, as far as the run-time side
    // can tell before trying; none when it would try.
    virtual std::optional<std::string> startRefusal(const std::string&) { return std::nullopt; }
    virtual void stopVM(const MachineTarget& target, bool select, OperationSource source) = 0;
    virtual void shutdownVM(const MachineTarget& target, bool select, OperationSource source) = 0;
    virtual void pauseVM(const MachineTarget& target, OperationSource source) = 0;
    virtual void suspendVM(const MachineTarget& target, OperationSource source) = 0;
    virtual void restartVM(const MachineTarget& target, OperationSource source) = 0;
    // Deletes the machine from the library; answers the library's outcome unchanged.
    virtual Outcome deleteVM(const MachineTarget& target) = 0;
};

}  // namespace brennix
