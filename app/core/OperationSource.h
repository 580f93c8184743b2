#pragma once

namespace brennix {

// Where a lifecycle request came from: Brennix's own windows and menus, or the REST interface.
// It travels with a start request and is never stored.
enum class OperationSource {
    ui,
    remote,
};

}  // namespace brennix
