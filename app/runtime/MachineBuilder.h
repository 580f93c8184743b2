#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/OperationSource.h"
#include "model/VirtualMachineConfig.h"
#include "platform/virt/MachineSpec.h"
#include "runtime/MachineBuildContext.h"
#include "runtime/TerminalPipes.h"

namespace brennix {

// A machine ready to run: its validated MachineSpec and the host side of each serial port, in the
// configuration's order (the guest ends are in spec.serialPorts).
struct BuiltMachine {
    MachineSpec spec;
    std::vector<std::shared_ptr<TerminalPipes>> terminalPipes;
};

// Turns the stored configuration of the machine `name` into a validated MachineSpec: the
// identifier, the boot loader, processors and memory, then the devices in a fixed order
// (balloon, storage with the boot device last, network adapters, the shared-folder device,
// graphics, keyboard and tablet, clipboard, sound, entropy, USB controller, serial ports).
//
// Runs on the main thread and writes nothing to disk. Every failure ends the build with
// none after one message under the runtime's error rule, `remote` being `source` ==
// remote, logged under config.general.name; bookmark failures report their own message and
// leave the item out. Each call makes new serial socket pairs; a failed build closes them.
std::optional<BuiltMachine> buildMachineSpec(const MachineBuildContext& context,
                                             const std::string& name,
                                             const VirtualMachineConfig& config,
                                             OperationSource source);

}  // namespace brennix
