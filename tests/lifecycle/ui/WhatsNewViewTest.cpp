/*
 * Checks the release notes sheet at three levels: the notes built into the program, the view made
 * from a given entry or from none, and the sheet presented over a parent window. Labels are read
 * back by object name, so the tests depend on those names. The changelog button finds its target
 * through the main view registered with DockMenu.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <cstdlib>

#include "../LifecycleTestFixture.h"
#include "OffscreenWidgets.h"
#include "library/DockMenu.h"
#include "ui/whatsnew/view/WhatsNewView.h"

namespace brennix::test {
namespace {

class WhatsNewViewTest : public LifecycleTest {
protected:
    static void SetUpTestSuite() { makeOffscreenApplication(); }

    // Collects the text of each label with that object name, nested ones included. A label that
    // was never made is simply missing from the list, which is how the tests see that a line was
    // left out.
    QStringList texts(QWidget& view, const char* objectName) {
        QStringList found;
        for (auto* label : view.findChildren<QLabel*>(QString::fromLatin1(objectName))) {
            found << label->text();
        }
        return found;
    }
};

TEST_F(WhatsNewViewTest, CompiledInNotesHoldAnEntry) {
    const auto entry = loadWhatsNewEntry();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->version, "1.0.0");
    EXPECT_FALSE(entry->items.empty());
}

TEST_F(WhatsNewViewTest, ShowsVersionLineAndOneRowPerItem) {
    WhatsNewView view(
        WhatsNewEntry{"2.4", "May 2026", {{"Faster start", "Sooner."}, {"Menu", ""}}});
    EXPECT_EQ(view.size(), QSize(WhatsNewView::kWidth, WhatsNewView::kHeight));
    // An equal minimum and maximum means that the user cannot resize the view.
    EXPECT_EQ(view.minimumSize(), view.maximumSize());
    EXPECT_EQ(texts(view, "versionLine"),
              QStringList{QStringLiteral("Version 2.4 \u00B7 May 2026")});
    EXPECT_EQ(texts(view, "itemTitle"), (QStringList{"Faster start", "Menu"}));
    // Two items but one detail: the empty detail of "Menu" must produce no label, not a blank one.
    EXPECT_EQ(texts(view, "itemDetail"), QStringList{"Sooner."});
}

TEST_F(WhatsNewViewTest, WithoutEntryShowsNoVersionLineAndNoRows) {
    WhatsNewView view(std::nullopt);
    EXPECT_EQ(texts(view, "title"), QStringList{"What's New in Brennix"});
    EXPECT_TRUE(texts(view, "versionLine").isEmpty());
    EXPECT_TRUE(texts(view, "itemTitle").isEmpty());
    EXPECT_EQ(view.continueButton()->text(), "Continue");
    EXPECT_EQ(view.changelogButton()->text(), "See Full Changelog");
}

TEST_F(WhatsNewViewTest, ButtonsCloseAndChangelogReachesTheMainWindow) {
    struct Case {
        bool changelog;
        bool withMainWindow;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {true, true, {"showChangelog"}},
        {true, false, {}},
        {false, true, {}},
    };
    for (const auto& testCase : cases) {
        RecordingMainWindow main(nullptr);
        if (testCase.withMainWindow) DockMenu::shared().setMainView(&main);
        QWidget parent;
        parent.show();
        WhatsNewView* sheet = presentWhatsNew(parent);
        ASSERT_NE(sheet, nullptr);
        // Closing may delete the sheet, so it is watched through a QPointer. Either deleted or
        // merely hidden counts as closed below.
        QPointer<WhatsNewView> guard(sheet);
        EXPECT_TRUE(sheet->isVisible());
        (testCase.changelog ? sheet->changelogButton() : sheet->continueButton())->click();
        EXPECT_FALSE(guard && guard->isVisible());
        EXPECT_EQ(main.calls, testCase.calls);
        // `main` ends with this round while DockMenu outlives it, so its registration is withdrawn
        // first. The call is also made when it was not registered.
        DockMenu::shared().clearMainView(&main);
    }
}

}  // namespace
}  // namespace brennix::test
