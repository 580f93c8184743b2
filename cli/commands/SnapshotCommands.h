#pragma once

#include "cli/commands/CommandTable.h"

namespace zelk {

// "snapshot": list, describe, take, restore, delete and rename the snapshots of a machine, and
// make a new machine or a template from one.
CommandSpec snapshotCommand();

}  // namespace zelk
