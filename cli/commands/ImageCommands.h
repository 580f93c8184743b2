#pragma once

#include "cli/commands/CommandTable.h"

namespace zelk {

// "images": the downloaded installer images, the image catalogue and its custom entries, and
// downloads (started, followed, listed and cancelled). "list" is the default subcommand.
CommandSpec imagesCommand();

}  // namespace zelk
