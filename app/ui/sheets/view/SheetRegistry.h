#pragma once

namespace brennix {

class WindowRouter;
struct UiContext;

// Registers the creation sheets with the router ("snapshot-sheet", "vm-from-snapshot-sheet"); each makes the stores it
// needs for its machine.
void registerCreationSheets(WindowRouter& router, UiContext& context);

}  // namespace brennix
