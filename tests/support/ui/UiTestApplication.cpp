#include "support/ui/UiTestApplication.h"

#include <QApplication>
#include <QList>
#include <QLocale>
#include <QPointer>
#include <QWidget>
#include <cstdlib>
#include <ctime>

#include "ui/components/view/SymbolIcon.h"

namespace brennix::test {

void makeUiTestApplication() {
    if (QApplication::instance() != nullptr) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    static int argc = 1;
    static char name[] = "ui_tests";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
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
