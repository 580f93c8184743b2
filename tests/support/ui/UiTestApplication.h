#pragma once

namespace brennix::test {

// The process's QApplication on the offscreen platform, with the locale and time zone the ui
// tests are written for (en_US, UTC) and the symbol theme installed. Made once.
void makeUiTestApplication();

// Deletes every window that has no parent (menus belong to their window).
void deleteUiTopLevelWindows();

}  // namespace brennix::test
