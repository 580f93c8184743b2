#include "support/ui/UiTestApplication.h"

#include <unistd.h>

#include <QApplication>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QWidget>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/MainThread.h"
#include "ui/components/view/SymbolIcon.h"

namespace brennix::test {

void makeUiTestApplication(QSize screen) {
    if (QApplication::instance() != nullptr) return;
    // One screen of a common desktop size (the platform's own is 800x600): windows are kept
    // inside the screen, and most machines' screens fit this one.
    static const std::string screens =
        (std::filesystem::temp_directory_path() /
         ("brennix-ui-test-screen-" + std::to_string(::getpid()) + ".json"))
            .string();
    {
        std::ofstream file(screens, std::ios::trunc);
        file << R"({"screens": [{"name": "offscreen", "x": 0, "y": 0, "width": )"
             << screen.width() << R"(, "height": )" << screen.height()
             << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    }
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    // The thread that draws the windows, as the application makes it.
    common::designateMainThread();
    std::filesystem::remove(screens);
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    SymbolIcon::installFallbackTheme();
}

void deleteUiTopLevelWindows() {
    QList<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->parentWidget() == nullptr) windows.append(window);
    }
    for (const auto& window : windows) delete window.data();
}

}  // namespace brennix::test
