#pragma once

#include <QLocale>
#include <QSize>

#include "support/ui/QtPrinting.h"

namespace brennix::test {

// The size of the offscreen platform's one screen in the ui tests.
inline constexpr QSize kUiTestScreenSize(1920, 1200);

// The process's QApplication on the offscreen platform (one screen of `screen`), with the locale
// and time zone the ui tests are written for (en_US, UTC) and the symbol theme installed. Made
// once: the first call's screen holds for the whole process.
void makeUiTestApplication(QSize screen = kUiTestScreenSize);

// Another default locale (QLocale's) for the life of the guard; en_US again afterwards.
class ScopedUiLocale {
public:
    explicit ScopedUiLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~ScopedUiLocale() { QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates)); }
    ScopedUiLocale(const ScopedUiLocale&) = delete;
    ScopedUiLocale& operator=(const ScopedUiLocale&) = delete;
};

// Deletes every window that has no parent (menus belong to their window).
void deleteUiTopLevelWindows();

}  // namespace brennix::test
