#pragma once

#include "cli/commands/CommandTable.h"

namespace zelk {

// "checkpoint": list, create, restore, delete, update and describe the disk checkpoints of one
// machine. The group has no default subcommand: on its own it prints its help.
CommandSpec checkpointCommand();

}  // namespace zelk
