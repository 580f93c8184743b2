/*
 * Checks that a widget bound to a setting shows the stored value and writes the user's edits back.
 * An edit goes from the widget to the settings file, and a change made through the same keys or by
 * another writer of the file comes back to the widget. Changes through the same keys show at once,
 * while those made to the file from outside need the event loop, so the tests wait for them.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>

#include "core/UserDefaultManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/TestFiles.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/SettingBinding.h"

namespace brennix::test {
namespace {

class SettingBindingTest : public CoreTestEnvironment {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
    UserDefaultManager& store() { return UserDefaultManager::shared(); }
};

TEST_F(SettingBindingTest, ButtonFollowsTheSettingBothWays) {
    SettingsKeys keys(store());
    QCheckBox box("Logs");
    SettingBinding::bind(keys, SettingsKeys::logs, &box);
    EXPECT_FALSE(box.isChecked());

    // The spy starts after the binding, so the count of 1 belongs to the click alone: one edit
    // gives one announcement, with no echo.
    QSignalSpy changed(&keys, &SettingsKeys::changed);
    box.click();
    EXPECT_TRUE(store().boolForKey("logs"));
    EXPECT_EQ(changed.count(), 1);

    // Another writer of the settings file, as the REST route or a second window's store.
    UserDefaultManager other(store().path());
    ASSERT_TRUE(other.set("logs", false).success);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !box.isChecked(); }, 5000));
    // Showing the stored value wrote nothing back.
    EXPECT_FALSE(store().boolForKey("logs", true));

    // A write the store refuses leaves the box showing what is stored.
    const auto seen = changed.count();
    // Text that does not parse makes the store refuse writes. The count was taken before this
    // line, so the wait below ends only when the damage has been noticed.
    writeText(store().path(), "{ not json");
    ASSERT_TRUE(QTest::qWaitFor([&] { return changed.count() > seen; }, 5000));
    // The click itself ticks the box; the failed write must then untick it again.
    box.click();
    EXPECT_FALSE(box.isChecked());
}

TEST_F(SettingBindingTest, ComboBoxesSelectByItemDataOrText) {
    SettingsKeys keys(store());
    QComboBox appearance;
    appearance.addItem("Follow the System", "System");
    appearance.addItem("Light", "Light");
    appearance.addItem("Dark", "Dark");
    SettingBinding::bind(keys, SettingsKeys::appearance, &appearance);
    // Nothing is stored yet, so the default, System, picks the item.
    EXPECT_EQ(appearance.currentIndex(), 0);

    appearance.setCurrentIndex(2);
    EXPECT_EQ(store().stringForKey("appearance"), "Dark");
    ASSERT_TRUE(keys.set(SettingsKeys::appearance, "Light").success);
    EXPECT_EQ(appearance.currentIndex(), 1);
    // A stored text no item carries shows the default's item.
    ASSERT_TRUE(keys.set(SettingsKeys::appearance, "Purple").success);
    EXPECT_EQ(appearance.currentIndex(), 0);
    // Showing the fallback item must not overwrite the stored text.
    EXPECT_EQ(store().stringForKey("appearance"), "Purple");

    // Integer keys match the item's number; items without data match by text.
    QComboBox keyCode;
    keyCode.addItem("Tab", 9);
    keyCode.addItem("K", 40);
    SettingBinding::bind(keys, SettingsKeys::vmSwitcherKeyCode, &keyCode);
    // With nothing stored the key's default is 9, which matches the data of the first item.
    EXPECT_EQ(keyCode.currentIndex(), 0);
    keyCode.setCurrentIndex(1);
    EXPECT_EQ(store().integerForKey("vmSwitcherKeyCode"), 40);

    QComboBox sort;
    sort.addItems({"nameAscending", "nameDescending"});
    SettingBinding::bind(keys, SettingsKeys::snapshotSortOption, &sort);
    sort.setCurrentIndex(1);
    EXPECT_EQ(store().stringForKey("snapshotSortOption"), "nameDescending");
}

TEST_F(SettingBindingTest, LineEditWritesWhenEditingFinishes) {
    SettingsKeys keys(store());
    QLineEdit field;
    SettingBinding::bind(keys, SettingsKeys::vmSortOption, &field);
    EXPECT_EQ(field.text(), "nameAscending");
    field.setText("dateDescending");
    // setText does not emit editingFinished, so nothing is stored yet. The missing value also
    // shows that binding displayed the default without writing it.
    EXPECT_FALSE(store().stringForKey("vmSortOption").has_value());
    // Stands in for Enter or the loss of focus, which make a line edit emit this signal.
    emit field.editingFinished();
    EXPECT_EQ(store().stringForKey("vmSortOption"), "dateDescending");
    ASSERT_TRUE(keys.set(SettingsKeys::vmSortOption, "nameDescending").success);
    EXPECT_EQ(field.text(), "nameDescending");
}

}  // namespace
}  // namespace brennix::test
