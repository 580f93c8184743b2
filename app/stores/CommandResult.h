#pragma once

#include "common/Outcome.h"

namespace brennix {

// The answer of the stores' long operations (copying a bundle, creating or moving overlay
// layers): `message` is shown to the person or written to the log unchanged, and the operation
// was refused or failed when `success` is false.
using CommandResult = Outcome;

// True when the operation was refused or failed.
inline bool isError(const CommandResult& result) { return !result.success; }

}  // namespace brennix
