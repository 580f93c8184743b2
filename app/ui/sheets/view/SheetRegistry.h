#pragma once

namespace brennix {

class WindowRouter;
struct UiContext;

// Registers the creation sheets with the router ("snapshot-sheet", "checkpoint-sheet",
// "linkedclone-sheet", "vm-from-snapshot-sheet", "template-sheet", "vm-from-template-sheet");
// each makes the stores it needs.
void registerCreationSheets(WindowRouter& router, UiContext& context);

}  // namespace brennix
