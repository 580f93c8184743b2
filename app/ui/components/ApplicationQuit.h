#pragma once

namespace brennix {

// Set while the application is quitting: a window that answers a close request with a question
// (the main window asks whether to quit) lets the quit close it instead, since Qt stops a quit
// that any visible window refuses.
inline bool& applicationQuitInProgress() {
    static bool quitting = false;
    return quitting;
}

}  // namespace brennix
