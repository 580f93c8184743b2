#pragma once

#include "cli/commands/CommandTable.h"

namespace zelk {

// "network": list, describe, add, change and delete the custom host networks, and list the
// sources a machine's network adapter may use.
CommandSpec networkCommand();

}  // namespace zelk
