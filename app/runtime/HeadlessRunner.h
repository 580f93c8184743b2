#pragma once

#include <memory>

#include "core/OperationSource.h"

namespace brennix {

class VirtualMachineManager;

// What the run-time manager asks of the runner that drives its machine without a window. The
// manager holds it weakly; the runner holds the manager. Every call is made on the main thread,
// and each one does nothing while the runner has no manager.
class HeadlessRunner {
public:
    virtual ~HeadlessRunner() = default;

    // Starts or resumes the machine after the manager's start check (quiet for remote sources).
    virtual void start(OperationSource source) = 0;
    // The lifecycle requests; `quiet` keeps refusals from being shown.
    virtual void stop(bool quiet) = 0;
    virtual void pause(bool quiet) = 0;
    virtual void suspend(bool quiet) = 0;

    // The runner's current manager, none when it has none.
    virtual std::shared_ptr<VirtualMachineManager> virtualMachineManager() const = 0;
    // Replaces the runner's manager; none leaves the runner with nothing to drive.
    virtual void setVirtualMachineManager(std::shared_ptr<VirtualMachineManager> manager) = 0;
};

}  // namespace brennix
