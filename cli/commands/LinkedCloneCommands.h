#pragma once

#include "cli/commands/CommandTable.h"

namespace zelk {

// "linkedclone": create a linked clone of a machine, list a machine's direct linked clones and
// tell which machine a clone came from.
CommandSpec linkedCloneCommand();

}  // namespace zelk
