#pragma once

#include <string_view>

namespace brennix {

// Whether the raw bytes of a stored configuration carry an identifier: they parse as JSON
// whose top level is an object with an object "general" holding a member "id" (any value).
// Anything else, bytes that are not JSON included, gives false.
bool configDataHasGeneralId(std::string_view bytes);

}  // namespace brennix
