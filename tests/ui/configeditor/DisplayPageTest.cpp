/*
 * Drives the display page of the configuration editor in both directions: what the user picks,
 * types or clicks lands in the model's display record, and the record decides what the widgets
 * show. Scenarios call open(), which loads a record into a new model, builds a page on it and
 * joins the two so that a model change refreshes the page. A later open() destroys the earlier
 * page, so a reference from before must not be used again.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include "support/ui/UiTestApplication.h"
#include "ui/configeditor/view/DisplayPage.h"

namespace brennix::test {
namespace {

class DisplayPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    DisplayPage& open(const Display& display, OperatingSystem os = OperatingSystem::linux) {
        auto config = VirtualMachineConfig::initDefault();
        config.display = display;
        config.general.os = os;
        // The old page was built on the old model, so it goes before that model is replaced.
        page.reset();
        model = std::make_unique<ConfigEditorModel>(
            ConfigEditorInputs{"vm", ConfigType::virtualMachine, std::nullopt});
        model->load(config);
        page = std::make_unique<DisplayPage>(
            *model, sortedDisplayResolutions({{1920, 1080}, {1280, 800}, {1024, 768}}));
        // With the page as context object, Qt drops the connection when the page is destroyed, so
        // the captured raw pointer is not used after that.
        QObject::connect(model.get(), &ConfigEditorModel::changed, page.get(),
                         [p = page.get()] { p->refresh(); });
        return *page;
    }

    void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        // The first key replaces the selected text. No Enter follows, so the tests expect the
        // model to change from the typing alone.
        field->selectAll();
        QTest::keyClicks(field, text);
    }

    const Display& display() const { return model->config().display; }

    std::unique_ptr<ConfigEditorModel> model;
    std::unique_ptr<DisplayPage> page;
};

TEST_F(DisplayPageTest, PresetsAreSortedOnceEach) {
    // 1440 x 810 and 1440 x 900 share a width, so the height has to decide between them.
    const std::unordered_set<Resolution> sizes{{1920, 1080}, {1440, 900}, {1280, 800}, {1440, 810}};
    const std::vector<Resolution> expected{{1280, 800}, {1440, 810}, {1440, 900}, {1920, 1080}};
    EXPECT_EQ(sortedDisplayResolutions(sizes), expected);
    EXPECT_TRUE(sortedDisplayResolutions({}).empty());
}

TEST_F(DisplayPageTest, ThePickerFollowsTheSizeAndNoneKeepsIt) {
    auto& p = open(Display::initDefault());
    EXPECT_TRUE(p.autoButton()->isChecked());
    EXPECT_FALSE(p.forceButton()->isChecked());
    EXPECT_EQ(p.presetLabel()->text(), "Initial Resolution");
    ASSERT_EQ(p.presetPicker()->count(), 4);
    EXPECT_EQ(p.presetPicker()->itemText(0), "None");
    EXPECT_EQ(p.presetPicker()->currentText(), "1024 x 768");
    EXPECT_FALSE(p.ppiField()->isEnabled()) << "only macOS guests change the density";

    p.choosePreset(p.presetPicker()->findText("1280 x 800"));
    EXPECT_EQ(display().width, 1280);
    EXPECT_EQ(display().height, 800);
    EXPECT_EQ(p.presetPicker()->currentText(), "1280 x 800");

    // 1281 x 800 is no preset, so the picker falls back to None; going back to 1280 restores the
    // match.
    type(p.widthField(), "1281");
    EXPECT_EQ(display().width, 1281);
    EXPECT_EQ(p.presetPicker()->currentText(), "None");
    type(p.widthField(), "1280");
    EXPECT_EQ(p.presetPicker()->currentText(), "1280 x 800");

    // The size still equals a preset here, so a picker set purely from the size would jump back to
    // 1280 x 800.
    p.choosePreset(0);
    EXPECT_EQ(p.presetPicker()->currentText(), "None");
    EXPECT_EQ(display().width, 1280) << "None keeps width and height";
    EXPECT_EQ(display().height, 800);

    type(p.heightField(), "abc");
    EXPECT_EQ(display().height, 800) << "text that is no number changes nothing";
}

TEST_F(DisplayPageTest, TheButtonsSetBothFlagsAndShowTheStoredOnes) {
    auto& p = open(Display::initDefault(), OperatingSystem::macOS);
    EXPECT_TRUE(p.ppiField()->isEnabled());
    p.forceButton()->click();
    EXPECT_TRUE(display().force);
    EXPECT_FALSE(display().host);
    EXPECT_EQ(display().width, 1024);
    EXPECT_EQ(display().ppi, 80);
    EXPECT_FALSE(p.autoButton()->isChecked());
    EXPECT_EQ(p.presetLabel()->text(), "Resolution");
    p.autoButton()->click();
    EXPECT_TRUE(display().host);
    EXPECT_FALSE(display().force);
    EXPECT_FALSE(p.forceButton()->isChecked());

    Display both = Display::initDefault();
    both.force = true;
    // Radio buttons with one parent exclude each other by default in Qt, yet a record may hold
    // both flags or neither, and the page has to show it as stored. The label follows host, even
    // when force is set too.
    auto& shown = open(both);
    EXPECT_TRUE(shown.autoButton()->isChecked());
    EXPECT_TRUE(shown.forceButton()->isChecked());
    EXPECT_EQ(shown.presetLabel()->text(), "Initial Resolution");
    Display neither = Display::initDefault();
    neither.host = false;
    auto& empty = open(neither);
    EXPECT_FALSE(empty.autoButton()->isChecked());
    EXPECT_FALSE(empty.forceButton()->isChecked());
    EXPECT_EQ(empty.presetLabel()->text(), "Resolution");
}

}  // namespace
}  // namespace brennix::test
