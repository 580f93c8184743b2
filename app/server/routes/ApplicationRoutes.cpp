/*
 * Fills one route table by handing it to the registration function of each route group in turn; a
 * group without a call here adds nothing to the table. Groups that need a clock, sessions,
 * downloads or USB access are given just those members of the services, and the rest get the table
 * alone. Nothing is kept here between calls.
 */
#include "server/routes/ApplicationRoutes.h"

#include "server/access/TokenRoutes.h"
#include "server/access/TotpRoutes.h"
#include "server/routes/CheckpointRoutes.h"
#include "server/routes/CreatePatchParameters.h"
#include "server/routes/ImageRoutes.h"
#include "server/routes/LinkedCloneRoutes.h"
#include "server/routes/NetworkRoutes.h"
#include "server/routes/RouteDispatch.h"
#include "server/routes/RouteWork.h"
#include "server/routes/SnapshotRoutes.h"
#include "server/routes/TemplateRoutes.h"
#include "server/routes/VMConfigRoutes.h"
#include "server/routes/VMCreateRoutes.h"
#include "server/routes/VMDeviceRoutes.h"
#include "server/routes/VMDiskRoutes.h"
#include "server/routes/VMInfoRoutes.h"
#include "server/routes/VMLifecycleRoutes.h"
#include "server/routes/VMNetworkRoutes.h"
#include "server/routes/VMUSBRoutes.h"

namespace brennix {

void registerApplicationRoutes(RouteTable& table, const ApplicationRouteServices& services) {
    registerServerModeRoute(table);
    registerWorkStatusRoute(table);
    registerTokenRoutes(table, services.clock);
    // The sessions pointer defaults to null in the services and is handed on as it is, null
    // included.
    registerTotpRoutes(table, services.totp, services.clock, services.sessions);
    registerCreatePatchRoutes(table);
    // An empty nonceSource is passed through unchanged, so the fallback for it is chosen behind
    // this call.
    registerVMLifecycleRoutes(table, services.clock, services.nonceSource);
    registerVMInfoRoutes(table);
    registerVMConfigRoutes(table);
    registerVMCreateRoutes(table);
    registerVMDiskRoutes(table);
    registerVMDeviceRoutes(table);
    registerVMNetworkRoutes(table);
    registerVMUSBRoutes(table, services.usb);
    registerImageRoutes(table, services.downloads);
    registerSnapshotRoutes(table);
    registerCheckpointRoutes(table);
    registerLinkedCloneRoutes(table);
    registerNetworkRoutes(table);
    registerTemplateRoutes(table);
}

}  // namespace brennix
