#pragma once

#include <string>
#include <variant>

#include "server/routes/AdvancedCreateValues.h"
#include "server/routes/PatchValues.h"

namespace brennix {

class RouteTable;
struct RouteRequest;

// Rows 61 and 102: read the creation and patch items and hand them to the table's operation
// slots.
void registerCreatePatchRoutes(RouteTable& table);

// The creation and patch items of a request: the values, or the error envelope to answer.
std::variant<AdvancedCreateValues, std::string> readAdvancedCreateValues(
    const RouteRequest& request);
std::variant<PatchValues, std::string> readPatchValues(const RouteRequest& request);

}  // namespace brennix
