#pragma once

#include <memory>

#include "runtime/RuntimeStores.h"

namespace brennix {

// The run-time manager's view of the machine state stores: statistics written to each
// bundle's "stats.json" and the automatic snapshots kept beside the machines.
std::shared_ptr<RuntimeStores> makeStoreRuntimeStores();

}  // namespace brennix
