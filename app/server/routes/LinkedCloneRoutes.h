#pragma once

namespace brennix {

class RouteTable;

// Rows 50-52: making a linked clone of a machine (answered first, made on the stores'
// workers), listing a machine's clones and telling whether a machine is a clone.
void registerLinkedCloneRoutes(RouteTable& table);

}  // namespace brennix
