/*
 * Pins the process to UTC+9 and the C locale before a suite.
 */
#include "TestSupport.h"

#include <clocale>
#include <cstdlib>
#include <ctime>

namespace brennix::testing {

void PinnedClockTest::SetUpTestSuite() {
    setenv("TZ", "JST-9", 1);
    tzset();
    std::setlocale(LC_ALL, "C");
}

}  // namespace brennix::testing
