#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QTest>

#include "library/BrennixManager.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WindowGallery.h"
#include "ui/components/WindowRouter.h"
#include "ui/vm/view/VmBorderFrame.h"
#include "ui/vm/view/VmWindow.h"

namespace brennix::test {
namespace {

// A laptop's screen, lower than several windows' usual size.
constexpr QSize kSmallScreen(1280, 720);

std::string text(const QRect& rect) {
    return std::to_string(rect.width()) + "x" + std::to_string(rect.height()) + "+" +
           std::to_string(rect.x()) + "+" + std::to_string(rect.y());
}

std::string text(const QSize& size) {
    return std::to_string(size.width()) + "x" + std::to_string(size.height());
}

// This program's one screen is the small one.
class SmallScreenTest : public WindowGalleryTest {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(kSmallScreen); }
};

TEST_F(SmallScreenTest, EveryWindowOpensInsideTheScreenAndStillFitsItsContent) {
    ASSERT_EQ(QGuiApplication::primaryScreen()->size(), kSmallScreen);
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    for (const auto& kind : galleryWindows()) {
        SCOPED_TRACE(kind.name());
        QPointer<QWidget> window = gallery->open(kind);
        ASSERT_FALSE(window.isNull());
        // A machine window's tag colour frame comes a moment after it opens and makes it larger.
        if (auto* machineWindow = qobject_cast<VmWindow*>(window.data())) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return machineWindow->borderFrame().isFrameShown(); }, 5000))
                << "the tag colour's frame never came";
        }
        EXPECT_TRUE(available.contains(window->frameGeometry()))
            << "opens at " << text(window->frameGeometry()) << " on " << text(available);
        // Its content is laid out at no less than it needs, and the window can still be made
        // that small.
        const QSize needs = window->minimumSizeHint();
        EXPECT_TRUE(window->width() >= needs.width() && window->height() >= needs.height())
            << text(window->size()) << " holds content that needs " << text(needs);
        EXPECT_TRUE(window->minimumWidth() >= std::min(needs.width(), available.width()) &&
                    window->minimumHeight() >= std::min(needs.height(), available.height()))
            << "may shrink to " << text(window->minimumSize()) << " below " << text(needs);
        delete window.data();
    }
}

}  // namespace
}  // namespace brennix::test
