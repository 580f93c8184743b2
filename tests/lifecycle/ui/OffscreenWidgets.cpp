#include "OffscreenWidgets.h"

#include "support/ui/UiTestApplication.h"

namespace brennix::test {

// The windows are kept inside the screen: the test screen is a common desktop's size, so that
// they open at their own sizes.
void makeOffscreenApplication() { makeUiTestApplication(); }

void deleteTopLevelWindows() { deleteUiTopLevelWindows(); }

}  // namespace brennix::test
