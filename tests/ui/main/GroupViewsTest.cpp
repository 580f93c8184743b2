/*
 * Checks the views that put a machine into a group and that rename a group, by clicking and typing
 * as a user would. Each view works on the fixture's library, and the tests read the result back
 * from the machine's configuration instead of from the view. A shared counter records how often a
 * view asked to be closed, which tells an accepted action from an ignored one. The blocks of the
 * picker test build on each other: Kali goes from no group to "alpha", "lab", "Lab" and back to
 * none.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "library/BrennixManager.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/main/view/GroupViews.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;

class GroupViewsTest : public UiLibraryTest {
protected:
    // Gives no value both for a machine without a group and for a configuration that cannot be
    // read, so a check for no group does not tell the two apart.
    std::optional<std::string> groupOf(const std::string& name) {
        const auto config = library->configRead(name, true);
        if (!config || !config->group) return std::nullopt;
        return std::string(*config->group);
    }

    // Names come in the order of the view's buttons, so comparing the list also checks the
    // sorting.
    Names buttonNames(const GroupAssignView& view) const {
        Names names;
        for (auto* button : view.groupButtons()) names.push_back(button->accessibleName().toStdString());
        return names;
    }

    int dismissed = 0;
    std::function<void()> onDismiss = [this] { ++dismissed; };
};

TEST(GroupTextTest, TrimsWhiteSpaceAtBothEnds) {
    // Beyond tabs and line ends, the cases cover the no-break space (U+00A0), the em space
    // (U+2003) and the ideographic space (U+3000). The blank inside "Lab Two" has to stay, and
    // text made of white space alone becomes empty.
    const std::vector<std::pair<QString, QString>> cases = {
        {"  Lab  ", "Lab"},
        {"\tLab Two\t", "Lab Two"},
        {QString::fromUtf8("\u00a0Lab\u2003"), "Lab"},
        {"\nLab\r\n", "Lab"},
        {QString::fromUtf8(" \t\u3000"), ""},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trimmedGroupText(text), trimmed) << text.toStdString();
    }
}

TEST_F(GroupViewsTest, PickerAssignsExistingNewAndNone) {
    {
        GroupPickerView picker(F::kKali, *library, onDismiss);
        // Groups by plain comparison; Kali has none: no check mark, no remove button.
        EXPECT_EQ(buttonNames(picker), (Names{"Lab", "alpha"}));
        EXPECT_EQ(picker.removeButton(), nullptr);
        EXPECT_TRUE(picker.findChildren<QLabel*>("checkmark").empty());
        // Index 1 is "alpha": upper-case letters compare lower, so "Lab" comes first.
        picker.groupButtons()[1]->click();
        EXPECT_EQ(groupOf(F::kKali), "alpha");
        EXPECT_EQ(dismissed, 1);
    }
    {
        // A new picker shows what the block before left in the library: Kali is now in "alpha", so
        // that button alone has the check mark and the remove button exists.
        GroupPickerView picker(F::kKali, *library, onDismiss);
        ASSERT_NE(picker.removeButton(), nullptr);
        EXPECT_EQ(picker.groupButtons()[1]->findChildren<QLabel*>("checkmark").size(), 1u);
        EXPECT_TRUE(picker.groupButtons()[0]->findChildren<QLabel*>("checkmark").empty());
        picker.adjustSize();
        // Blank text keeps "Add" disabled and Return does nothing.
        picker.nameField()->setText("   ");
        EXPECT_FALSE(picker.addButton()->isEnabled());
        QTest::keyClick(picker.nameField(), Qt::Key_Return);
        EXPECT_EQ(dismissed, 1);
        // A new name, trimmed; "lab" is another group than "Lab".
        picker.nameField()->setText("  lab ");
        EXPECT_TRUE(picker.addButton()->isEnabled());
        QTest::keyClick(picker.nameField(), Qt::Key_Return);
        // Names are compared with their case, so typing "lab" makes a third group and does not
        // join "Lab".
        EXPECT_EQ(groupOf(F::kKali), "lab");
        EXPECT_EQ(dismissed, 2);
    }
    {
        GroupPickerView picker(F::kKali, *library, onDismiss);
        EXPECT_EQ(buttonNames(picker), (Names{"Lab", "alpha", "lab"}));
        // Typing an existing name joins it.
        picker.nameField()->setText("Lab");
        picker.addButton()->click();
        EXPECT_EQ(groupOf(F::kKali), "Lab");
    }
    {
        GroupPickerView picker(F::kKali, *library, onDismiss);
        // "lab" had only Kali: it is gone.
        EXPECT_EQ(buttonNames(picker), (Names{"Lab", "alpha"}));
        picker.removeButton()->click();
        EXPECT_EQ(groupOf(F::kKali), std::nullopt);
        // One closing for each accepted action: the click on "alpha", Return for "lab", the Add
        // button for "Lab" and the removal. Return on blank text did not count.
        EXPECT_EQ(dismissed, 4);
    }
}

TEST_F(GroupViewsTest, PickerWithoutAnyGroupShowsTitleAndNewGroupRowOnly) {
    // A group exists only as long as some machine is in it, so taking every machine out empties
    // the list of groups.
    for (const auto& name : F::names()) library->setGroup(name, std::nullopt);
    GroupPickerView picker(F::kUbuntu, *library, onDismiss);
    EXPECT_TRUE(picker.groupButtons().empty());
    EXPECT_EQ(picker.removeButton(), nullptr);
    const auto frames = picker.findChildren<QFrame*>();
    // With no group rows there is nothing to divide, so no horizontal line may be left over.
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), [](QFrame* frame) {
        return frame->frameShape() == QFrame::HLine;
    }));
}

TEST_F(GroupViewsTest, RenameMergesAndIsDisabledForBlankOrUnchanged) {
    GroupRenameView view("alpha", *library, onDismiss);
    EXPECT_EQ(view.nameField()->text(), "alpha");
    view.adjustSize();
    struct Case {
        QString text;
        bool enabled;
    };
    // The button compares the trimmed text with the current name: " alpha\t" counts as unchanged,
    // while "Alpha" differs by case and is a valid new name.
    for (const auto& c : std::vector<Case>{{"alpha", false},
                                           {" alpha\t", false},
                                           {"   ", false},
                                           {"", false},
                                           {"Alpha", true},
                                           {" Lab ", true}}) {
        view.nameField()->setText(c.text);
        EXPECT_EQ(view.renameButton()->isEnabled(), c.enabled) << c.text.toStdString();
    }
    view.nameField()->setText(" alpha ");
    // Return reaches the view without the button, so the disabled button alone does not stop it;
    // the key has to be subject to the same rule.
    QTest::keyClick(view.nameField(), Qt::Key_Return);
    EXPECT_EQ(dismissed, 0);
    EXPECT_EQ(groupOf(F::kFedora), "alpha");

    // Onto an existing name: the two groups merge.
    view.nameField()->setText(" Lab ");
    QTest::keyClick(view.nameField(), Qt::Key_Return);
    EXPECT_EQ(dismissed, 1);
    for (const auto* name : {F::kUbuntu, F::kDebian, F::kFedora, F::kAlpine}) {
        EXPECT_EQ(groupOf(name), "Lab") << name;
    }
    // Nobody is left in "alpha" after the merge, so it drops out of the list.
    EXPECT_EQ(library->allGroups(), Names{"Lab"});
}

}  // namespace
}  // namespace brennix::test
