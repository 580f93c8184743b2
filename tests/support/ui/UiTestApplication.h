#pragma once

#include <QSize>

namespace brennix::test {

// The size of the offscreen platform's one screen in the ui tests.
inline constexpr QSize kUiTestScreenSize(1920, 1200);

// The process's QApplication on the offscreen platform (one screen of kUiTestScreenSize), with the
// locale and time zone the ui tests are written for (en_US, UTC) and the symbol theme installed.
// Made once.
void makeUiTestApplication();

// Deletes every window that has no parent (menus belong to their window).
void deleteUiTopLevelWindows();

}  // namespace brennix::test
