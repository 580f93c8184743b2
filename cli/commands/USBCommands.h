#pragma once

#include "cli/commands/CommandTable.h"

namespace zelk {

// "usb": list, attach and detach host USB devices of a running machine. The group has no
// default subcommand: on its own it prints its help.
CommandSpec usbCommand();

}  // namespace zelk
