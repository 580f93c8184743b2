#pragma once

#include "cli/commands/CommandTable.h"

namespace zelk {

// "list": the machine table, or the raw answer with "--format json".
CommandSpec listCommand();
// "watch": the live machine monitor.
CommandSpec watchCommand();

}  // namespace zelk
