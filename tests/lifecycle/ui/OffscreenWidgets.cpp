#include "OffscreenWidgets.h"

#include <QApplication>
#include <cstdlib>

#include "support/ui/UiTestApplication.h"

namespace brennix::test {

void makeOffscreenApplication() {
    if (QApplication::instance() != nullptr) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "lifecycle_ui_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

void deleteTopLevelWindows() { deleteUiTopLevelWindows(); }

}  // namespace brennix::test
