#pragma once

#include <string>

#include "ui/components/model/MenuTables.h"

namespace brennix {

// What the tray and the machine window's menu ask of the machine window in front. The machine
// window implements it; every operation acts on that window's own machine.
class ActiveMachineView {
public:
    virtual ~ActiveMachineView() = default;

    virtual std::string machineName() const = 0;
    virtual void startVM() = 0;
    virtual void restartVM() = 0;
    virtual void shutdownVM() = 0;
    virtual void stopVM() = 0;
    virtual void pauseVM() = 0;
    virtual void takeSnapshot() = 0;
    virtual void openSnapshots() = 0;
    virtual void openConfiguration() = 0;
    // What the window's "Virtual Machine" menu shows now.
    virtual MachineMenuState menuState() const = 0;
};

}  // namespace brennix
