#pragma once

// The shared-instance slots live in common/ so that the group store, which zelk also uses,
// can have one; the application's code names them from here.
#include "common/SharedInstance.h"

namespace brennix {

using common::registerSharedInstanceReset;
using common::resetSharedInstances;
using common::SharedInstance;

}  // namespace brennix
