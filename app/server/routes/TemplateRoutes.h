#pragma once

namespace brennix {

class RouteTable;

// Rows 53-60 and 72: the template library: making templates from machines and from other
// templates, machines from templates (answered first, copied on the stores' workers), listing,
// describing, editing and deleting them.
void registerTemplateRoutes(RouteTable& table);

}  // namespace brennix
