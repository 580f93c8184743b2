#pragma once

namespace brennix {

class RouteTable;

// Rows 44-49: taking, listing, restoring, deleting, editing and describing the checkpoints of
// a machine. Take, restore and delete answer first and change the disks on the stores' workers.
void registerCheckpointRoutes(RouteTable& table);

}  // namespace brennix
