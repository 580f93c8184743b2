#include "OffscreenWidgets.h"

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <cstdlib>

namespace brennix::test {

void makeOffscreenApplication() {
    if (QApplication::instance() != nullptr) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "lifecycle_ui_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

void deleteTopLevelWindows() {
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->parentWidget() == nullptr) windows.append(window);
    }
    for (const auto& window : windows) delete window.data();
}

}  // namespace brennix::test
