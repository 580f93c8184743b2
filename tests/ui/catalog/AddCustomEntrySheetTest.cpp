/*
 * Types into AddCustomEntrySheet and clicks its buttons, then checks its hints, its Add button and
 * what its two callbacks receive. The fixture's callbacks record each request in `added` as
 * name|source|system|file. The one for addresses succeeds at once, while the one for local files
 * parks its completion in `pending`, so a test decides when and how the copy ends. Tests call
 * open() for a new sheet over the parent window made in SetUp.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "support/ui/AppearanceSwitch.h"
#include "support/ui/RecordingServices.h"
#include "support/ui/RenderedContrast.h"
#include "support/ui/UiTestApplication.h"
#include "ui/catalog/view/AddCustomEntrySheet.h"
#include "ui/components/model/ColorContrast.h"

namespace brennix::test {
namespace {

using Mode = AddCustomEntryModel::EntryMode;

class AddCustomEntrySheetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    void SetUp() override {
        // Has no parent itself, so deleteUiTopLevelWindows is what deletes it.
        parent = new QWidget;
        parent->show();
    }
    void TearDown() override { deleteUiTopLevelWindows(); }

    AddCustomEntrySheet& open() {
        sheet = new AddCustomEntrySheet(
            services,
            [this](const std::string& name, const std::string& url, const std::string& os,
                   const std::string& file) {
                added.push_back(name + "|" + url + "|" + os + "|" + file);
                return Outcome::ok();
            },
            [this](const std::string& name, const std::filesystem::path& path,
                   const std::string& os, const std::string& file,
                   std::function<void(const Outcome&)> completion) {
                // Nothing is completed here: the sheet stays in its copying state until the test
                // calls `pending`.
                added.push_back(name + "|" + path.string() + "|" + os + "|" + file);
                pending = std::move(completion);
            },
            parent);
        sheet->open();
        return *sheet;
    }

    // clear() changes the text from code, for which QLineEdit sends no textEdited signal; the key
    // clicks that follow count as editing by the user.
    static void type(QLineEdit* field, const QString& text) {
        field->clear();
        QTest::keyClicks(field, text);
    }

    QWidget* parent = nullptr;
    AddCustomEntrySheet* sheet = nullptr;
    RecordingServices services;
    std::vector<std::string> added;
    std::function<void(const Outcome&)> pending;
};

TEST_F(AddCustomEntrySheetTest, AddressesAndProposedFileNames) {
    auto& form = open();
    EXPECT_EQ(form.model().osType(), "Linux");
    EXPECT_FALSE(form.addButton()->isEnabled());

    // An address without a scheme and one with ftp both bring up the hint; the https address after
    // them takes it away.
    type(form.urlField(), "example.com/a.iso");
    EXPECT_TRUE(form.urlHint()->isVisibleTo(&form));
    type(form.urlField(), "ftp://h/x/a.iso");
    EXPECT_TRUE(form.urlHint()->isVisibleTo(&form));
    type(form.urlField(), "https://h/x/a.iso");
    EXPECT_FALSE(form.urlHint()->isVisibleTo(&form));
    EXPECT_EQ(form.fileNameField()->text(), "a.iso");
    EXPECT_FALSE(form.addButton()->isEnabled());  // no name yet
    // A name of blanks alone counts as no name.
    type(form.nameField(), "   ");
    EXPECT_FALSE(form.addButton()->isEnabled());
    type(form.nameField(), " Nightly ");
    EXPECT_TRUE(form.addButton()->isEnabled());

    // The proposal follows the address until the file name is edited.
    QTest::keyClicks(form.urlField(), "x");
    EXPECT_EQ(form.fileNameField()->text(), "a.isox");
    type(form.fileNameField(), "mine.iso");
    type(form.urlField(), "https://h/x/b.iso");
    EXPECT_EQ(form.fileNameField()->text(), "mine.iso");
    // Clearing it lets the next change fill it again.
    form.fileNameField()->clear();
    // A letter typed and removed empties the field by keyboard, so the sheet sees an edit that
    // ends in an empty name; clear() alone would not report one.
    QTest::keyClick(form.fileNameField(), Qt::Key_A);
    QTest::keyClick(form.fileNameField(), Qt::Key_Backspace);
    QTest::keyClicks(form.urlField(), "2");
    EXPECT_EQ(form.fileNameField()->text(), "b.iso2");

    // A file name the images folder would not take keeps Add disabled, with a hint.
    type(form.fileNameField(), "../b.iso");
    EXPECT_TRUE(form.fileNameHint()->isVisibleTo(&form));
    EXPECT_FALSE(form.addButton()->isEnabled());
    type(form.fileNameField(), " b.iso ");
    EXPECT_FALSE(form.fileNameHint()->isVisibleTo(&form));

    // Return in the file name field submits the form just as the Add button would.
    QTest::keyClick(form.fileNameField(), Qt::Key_Return);
    ASSERT_EQ(added.size(), 1u);
    // The name and the file name arrive without the blanks typed around them, and the file name is
    // the edited one although the address ends in b.iso2.
    EXPECT_EQ(added[0], "Nightly|https://h/x/b.iso2|Linux|b.iso");
    EXPECT_FALSE(form.isVisible());
}

// The hints under a wrong address and a wrong file name read on the sheet in the appearance it
// was opened in, and again after a switch to the other one.
TEST_F(AddCustomEntrySheetTest, HintsReadInEitherAppearanceAndAfterASwitch) {
    for (const AppearanceSwitch change : kEitherWay) {
        SCOPED_TRACE(change.describe());
        applyAppearance(change.from);
        auto& form = open();
        type(form.urlField(), "ftp://h/x/a.iso");
        type(form.fileNameField(), "../b.iso");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        // The first round measures the appearance the sheet was opened in, the second the same
        // open sheet after the switch.
        for (const AppAppearance shown : {change.from, change.to}) {
            applyAppearance(shown);
            // Lets events posted by the switch reach the labels before their contrast is measured.
            QCoreApplication::processEvents();
            for (QLabel* hint : {form.urlHint(), form.fileNameHint()}) {
                ASSERT_TRUE(hint->isVisible()) << hint->text().toStdString();
                EXPECT_GE(textContrast(*hint), kTextContrast)
                    << hint->text().toStdString() << " in " << toText(shown);
            }
        }
        // The next round needs a sheet that is opened in its own starting appearance, so the old
        // windows go and SetUp makes a new parent; TearDown removes the last one.
        deleteUiTopLevelWindows();
        SetUp();
    }
    // Leaves the light appearance to the tests that run later in this process.
    applyAppearance(AppAppearance::light);
}

TEST_F(AddCustomEntrySheetTest, NameBuiltProposalsAreInstallerImagesAndModesClearTheSource) {
    auto& form = open();
    EXPECT_EQ(form.model().osType(), "Linux");
    type(form.nameField(), "Nightly");
    // Without an address the proposal comes from the name, in lower case and with .iso added.
    EXPECT_EQ(form.fileNameField()->text(), "nightly.iso");

    type(form.urlField(), "https://h/a.iso");
    // Changing the mode drops the address and the file name proposed from it, but keeps the name
    // and the system; with no source left, Add is disabled.
    form.modeButton(Mode::localFile)->click();
    EXPECT_EQ(form.model().url(), "");
    EXPECT_EQ(form.fileNameField()->text(), "");
    EXPECT_EQ(form.nameField()->text(), "Nightly");
    EXPECT_EQ(form.model().osType(), "Linux");
    EXPECT_FALSE(form.addButton()->isEnabled());
}

TEST_F(AddCustomEntrySheetTest, AFailedImportKeepsTheInputAndSaysSo) {
    auto& form = open();
    form.modeButton(Mode::localFile)->click();
    type(form.nameField(), "Local");
    // The answer the recording services give when the Choose button asks for a file; no real panel
    // opens.
    services.panelAnswers = {std::filesystem::path("/tmp/some/local.iso")};
    form.chooseButton()->click();
    EXPECT_EQ(form.fileNameField()->text(), "local.iso");
    ASSERT_TRUE(form.addButton()->isEnabled());
    form.addButton()->click();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], "Local|/tmp/some/local.iso|Linux|local.iso");
    EXPECT_TRUE(form.isCopying());
    EXPECT_FALSE(form.addButton()->isEnabled());
    EXPECT_FALSE(form.cancelButton()->isEnabled());
    // Escape must not close the sheet while the copy runs, as its completion is still to come.
    QTest::keyClick(&form, Qt::Key_Escape);
    EXPECT_TRUE(form.isVisible());

    pending(Outcome::failure("Could not copy the file to the images folder. Please try again."));
    EXPECT_FALSE(form.isCopying());
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(services.calls.back(),
              "alert|Import Failed|Could not copy the file to the images folder. Please try again.|true");
    // The input is still there after the failure, so Add can be clicked again without typing
    // anything.
    EXPECT_EQ(form.nameField()->text(), "Local");
    EXPECT_TRUE(form.addButton()->isEnabled());

    form.addButton()->click();
    // `pending` now holds the completion of the second attempt; its success closes the sheet.
    pending(Outcome::ok());
    EXPECT_FALSE(form.isVisible());
}

}  // namespace
}  // namespace brennix::test
