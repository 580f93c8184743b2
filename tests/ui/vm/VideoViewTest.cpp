/*
 * Operates the sheet with the video settings as a user would, with clicks and typed keys, and
 * checks its fields, its buttons and its dialog result. The sheet edits the fixture's settings
 * directly, so a test sets them before building the sheet and reads them back while it is open.
 * The record callback merely counts its calls.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <memory>

#include "support/ui/UiTestApplication.h"
#include "ui/components/view/SmallViews.h"
#include "ui/vm/model/VideoSettings.h"
#include "ui/vm/view/VideoView.h"

namespace brennix::test {
namespace {

class VideoViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    void TearDown() override { deleteUiTopLevelWindows(); }

    std::unique_ptr<VideoView> sheet(bool cursorRow = false) {
        return std::make_unique<VideoView>(settings, cursorRow, [this] { ++recordCalls; }, nullptr);
    }
    // Typing key by key sends the text through the field's normal input handling. An empty text
    // types nothing and leaves the field cleared.
    static void retype(QLineEdit* field, const QString& text) {
        field->selectAll();
        field->clear();
        QTest::keyClicks(field, text);
    }

    VideoSettings settings = freshVideoSettings(1280, 800);
    int recordCalls = 0;
};

TEST_F(VideoViewTest, OpensWithFreshValuesAndAutoSizeThatCannotBeEdited) {
    settings.fps = 12;
    settings.resolutionType = ResolutionType::custom;
    settings.showCursor = true;
    // What the window does before each opening.
    settings = freshVideoSettings(1280, 800);
    EXPECT_EQ(settings, (VideoSettings{1280, 800, 30, false, ResolutionType::automatic, false}));

    auto view = sheet();
    // The number is shown with a thousands separator, while the setting itself stays 1280.
    EXPECT_EQ(view->widthField()->text(), "1,280");
    EXPECT_EQ(view->heightField()->text(), "800");
    EXPECT_EQ(view->fpsField()->text(), "30");
    EXPECT_TRUE(view->autoButton()->isSelected());
    EXPECT_FALSE(view->widthField()->isEnabled());
    EXPECT_FALSE(view->heightField()->isEnabled());
    EXPECT_TRUE(view->fpsField()->isEnabled());
    EXPECT_EQ(view->showCursorToggle(), nullptr);

    view->customButton()->click();
    EXPECT_EQ(settings.resolutionType, ResolutionType::custom);
    EXPECT_TRUE(view->widthField()->isEnabled());
    retype(view->widthField(), "640");
    retype(view->heightField(), "360");
    // The typed size is in the settings at once, before Record is pressed.
    EXPECT_EQ(settings.width, 640);
    EXPECT_EQ(settings.height, 360);
}

TEST_F(VideoViewTest, RecordIsDisabledAtZeroButNotForNegativeNumbers) {
    auto view = sheet();
    // The size fields can be edited only with the custom size, and some cases below type into
    // them.
    view->customButton()->click();
    struct Case {
        QLineEdit* field;
        QString text;
        bool enabled;
    };
    // The order matters, as all cases share one sheet and each starts from what the previous ones
    // left. The fps cases end at 10 and the width cases at -2, so a zero left there cannot disable
    // the button in later cases. An empty field counts like zero.
    const std::vector<Case> cases{
        {view->fpsField(), "0", false},   {view->fpsField(), "-5", true},
        {view->fpsField(), "", false},    {view->fpsField(), "10", true},
        {view->widthField(), "0", false}, {view->widthField(), "-2", true},
        {view->heightField(), "0", false}, {view->heightField(), "720", true},
    };
    for (const Case& c : cases) {
        retype(c.field, c.text);
        EXPECT_EQ(view->recordButton()->isEnabled(), c.enabled)
            << c.field->objectName().toStdString() << " = '" << c.text.toStdString() << "'";
    }
}

TEST_F(VideoViewTest, RecordCallsBackOnceAndCancelDoesNot) {
    {
        auto view = sheet(true);
        ASSERT_NE(view->showCursorToggle(), nullptr);
        view->showCursorToggle()->click();
        EXPECT_TRUE(settings.showCursor);
        view->findChild<QPushButton*>("cancelButton")->click();
        EXPECT_EQ(recordCalls, 0);
        EXPECT_EQ(view->result(), QDialog::Rejected);
    }
    // The count is still 0 after the cancelled sheet, so the 1 below comes from this one alone.
    auto view = sheet();
    view->recordButton()->click();
    EXPECT_EQ(recordCalls, 1);
    EXPECT_EQ(view->result(), QDialog::Accepted);
}

}  // namespace
}  // namespace brennix::test
