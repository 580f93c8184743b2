/*
 * Checks that a title bar row follows its model: it draws the visible configurations in list
 * order, renders again when one of them changes, and stops listening to a configuration once the
 * list no longer holds it. Labels stand in for real views, so the order can be read as text.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include "support/ui/UiTestApplication.h"
#include "ui/components/view/TitleBarAccessory.h"

namespace brennix::test {
namespace {

class TitleBarTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    static std::vector<QString> texts(const TitleBarAccessoryView& row) {
        std::vector<QString> result;
        // The cast is valid only because every builder in this test returns a QLabel.
        for (QWidget* view : row.shownViews()) result.push_back(static_cast<QLabel*>(view)->text());
        return result;
    }
};

TEST_F(TitleBarTest, HidingKeepsTheOrderAndARemovedConfigurationNoLongerRenders) {
    int builtB = 0;
    TitleBarViewConfig a([] { return new QLabel("A"); });
    TitleBarViewConfig b([&builtB] {
        ++builtB;
        return new QLabel("B");
    });
    TitleBarViewConfig c([] { return new QLabel("C"); });
    TitleBarViewModel model;
    TitleBarAccessoryView row(model);
    EXPECT_TRUE(row.shownViews().empty());
    EXPECT_EQ(row.layout()->contentsMargins().left(), 5);

    model.setViewConfigs({&a, &b, &c});
    EXPECT_EQ(texts(row), (std::vector<QString>{"A", "B", "C"}));
    b.setVisible(false);
    EXPECT_EQ(texts(row), (std::vector<QString>{"A", "C"}));
    // Compared as a difference, so the test does not fix how often earlier renders built the view.
    const int builtBefore = builtB;
    b.setVisible(true);
    EXPECT_EQ(texts(row), (std::vector<QString>{"A", "B", "C"}));
    EXPECT_EQ(builtB, builtBefore + 1);  // shown again, built anew

    // The owner's flag re-renders too.
    const int renders = row.renderCount();
    a.setChanged(true);
    EXPECT_EQ(row.renderCount(), renders + 1);

    model.setViewConfigs({&a, &c});
    const int after = row.renderCount();
    // The configuration object still exists but has left the model, so changing it must not cause
    // a render.
    b.setVisible(false);
    b.setChanged(true);
    EXPECT_EQ(row.renderCount(), after);
    EXPECT_EQ(texts(row), (std::vector<QString>{"A", "C"}));
}

}  // namespace
}  // namespace brennix::test
