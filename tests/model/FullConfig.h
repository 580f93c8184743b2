#pragma once

#include "model/VirtualMachineConfig.h"

namespace brennix::testing {

// A configuration in which every field of every record differs from its new and fallback
// values, with at least one element in every list. fixtures/config-full.json is its file form.
VirtualMachineConfig makeFullConfig();

// Parses a UUID literal of the tests.
common::UUID uuid(std::string_view text);

}  // namespace brennix::testing
