#pragma once

namespace brennix::test {

// Makes the process's QApplication, on the offscreen platform, unless one exists.
void makeOffscreenApplication();

// Deletes every window that has no parent. Menus are top-level widgets owned by their window, so
// only the owners are deleted.
void deleteTopLevelWindows();

}  // namespace brennix::test
