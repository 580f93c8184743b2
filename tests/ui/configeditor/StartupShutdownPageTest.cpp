#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "core/PowerSource.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/UiTestApplication.h"
#include "ui/configeditor/view/StartupShutdownPage.h"

namespace brennix::test {
namespace {

class StartupShutdownPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    StartupShutdownPage& open(const StartupShutdown& record, bool battery = true) {
        auto config = VirtualMachineConfig::initDefault();
        config.startupShutdown = record;
        page.reset();
        model = std::make_unique<ConfigEditorModel>(
            ConfigEditorInputs{"vm", ConfigType::virtualMachine, std::nullopt});
        model->load(config);
        page = std::make_unique<StartupShutdownPage>(*model, battery);
        QObject::connect(model.get(), &ConfigEditorModel::changed, page.get(),
                         [p = page.get()] { p->refresh(); });
        page->show();
        return *page;
    }

    static QStringList entries(QComboBox* picker) {
        QStringList texts;
        for (int i = 0; i < picker->count(); ++i) texts << picker->itemText(i);
        return texts;
    }

    static void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
    }

    const StartupShutdown& record() const { return model->config().startupShutdown; }

    std::unique_ptr<ConfigEditorModel> model;
    std::unique_ptr<StartupShutdownPage> page;
};

TEST_F(StartupShutdownPageTest, ANewRecordShowsItsDefaultsAndTheOfferedChoices) {
    auto& p = open(StartupShutdown::initDefault());
    EXPECT_FALSE(p.autoStartSwitch()->isChecked());
    EXPECT_FALSE(p.delayField()->isVisible());
    EXPECT_EQ(p.sleepPicker()->currentText(), "Do Nothing");
    EXPECT_EQ(p.shutdownPicker()->currentText(), "Do Nothing");
    EXPECT_EQ(p.closePicker()->currentText(), "Ask");
    EXPECT_EQ(p.inactivityMinutes()->value(), 3);
    EXPECT_EQ(p.inactivityAction()->currentText(), "Pause");
    EXPECT_FALSE(p.inactivityMinutes()->isEnabled());
    EXPECT_FALSE(p.inactivityAction()->isEnabled());
    EXPECT_TRUE(p.inactivitySwitch()->isEnabled());
    ASSERT_NE(p.batterySwitch(), nullptr);
    EXPECT_EQ(p.batteryLevel()->value(), 20);
    EXPECT_EQ(p.batteryAction()->currentText(), "Pause");
    EXPECT_FALSE(p.batteryLevel()->isEnabled());

    EXPECT_EQ(entries(p.sleepPicker()), QStringList({"Do Nothing", "Pause", "Shutdown", "Stop"}));
    EXPECT_EQ(entries(p.shutdownPicker()), QStringList({"Do Nothing", "Shutdown", "Stop"}));
    EXPECT_EQ(entries(p.closePicker()), QStringList({"Ask", "Shutdown", "Stop", "Background"}));
    EXPECT_EQ(entries(p.inactivityAction()), QStringList({"Pause", "Shutdown", "Stop"}));
    EXPECT_EQ(entries(p.batteryAction()), QStringList({"Pause", "Shutdown", "Stop"}));
}

TEST_F(StartupShutdownPageTest, TheDelayRowFollowsAutoStartAndKeepsTypedNumbers) {
    auto record = StartupShutdown::initDefault();
    record.startupDelay = 30;
    auto& p = open(record);
    p.autoStartSwitch()->click();
    EXPECT_TRUE(this->record().autoStart);
    EXPECT_TRUE(p.delayField()->isVisible());
    EXPECT_EQ(p.delayField()->value(), 30);
    p.delayField()->stepBy(1);
    EXPECT_EQ(this->record().startupDelay, 35);
    for (const auto& [typed, stored] : {std::pair{"1000", 1000}, std::pair{"-5", -5}}) {
        type(p.delayField()->field(), typed);
        EXPECT_EQ(this->record().startupDelay, stored);
    }
    p.autoStartSwitch()->click();
    EXPECT_FALSE(p.delayField()->isVisible());
    EXPECT_EQ(this->record().startupDelay, -5) << "hiding the row keeps the value";
}

TEST_F(StartupShutdownPageTest, SteppersStopAtTheirBounds) {
    struct Case {
        const char* name;
        IntegerStepperField* (StartupShutdownPage::*field)() const;
        std::int64_t low, high;
    };
    const std::vector<Case> cases{{"delay", &StartupShutdownPage::delayField, 0, 300},
                                  {"inactivity", &StartupShutdownPage::inactivityMinutes, 1, 120},
                                  {"battery", &StartupShutdownPage::batteryLevel, 10, 80}};
    auto& p = open(StartupShutdown::initDefault());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* field = (p.*c.field)();
        field->setValue(c.high);
        field->stepBy(1);
        EXPECT_EQ(field->value(), c.high);
        field->setValue(c.low);
        field->stepBy(-1);
        EXPECT_EQ(field->value(), c.low);
    }
}

TEST_F(StartupShutdownPageTest, PickersWriteAndUnofferedValuesStayStored) {
    auto record = StartupShutdown::initDefault();
    record.sleepBehavior = SleepBehavior::suspend;
    record.autoPauseAction = SleepBehavior::doNothing;
    auto& p = open(record);
    EXPECT_EQ(p.sleepPicker()->currentIndex(), -1);
    EXPECT_EQ(p.inactivityAction()->currentIndex(), -1);
    EXPECT_EQ(this->record(), record);

    p.inactivitySwitch()->click();
    EXPECT_TRUE(p.inactivityAction()->isEnabled());
    EXPECT_TRUE(p.inactivityMinutes()->isEnabled());
    p.inactivityAction()->activated(2);
    EXPECT_EQ(this->record().autoPauseAction, SleepBehavior::stop);
    p.sleepPicker()->activated(1);
    EXPECT_EQ(this->record().sleepBehavior, SleepBehavior::pause);
    p.closePicker()->activated(3);
    EXPECT_EQ(this->record().windowCloseBehavior, WindowCloseBehavior::background);
    p.shutdownPicker()->activated(1);
    EXPECT_EQ(this->record().shutdownBehavior, ShutdownBehavior::shutdown);
}

TEST_F(StartupShutdownPageTest, TheBatteryRowNeedsAHostBattery) {
    TemporaryDirectory root;
    const auto source = [&](const std::string& name, const std::string& type) {
        std::filesystem::create_directories(root / name);
        std::ofstream(root / name / "type") << type << "\n";
    };
    source("AC", "Mains");
    EXPECT_FALSE(hasInternalBattery(root.path()));
    auto record = StartupShutdown::initDefault();
    record.autoPauseBatteryEnabled = true;
    record.autoPauseBatteryLevel = 40;
    auto& without = open(record, hasInternalBattery(root.path()));
    EXPECT_EQ(without.batterySwitch(), nullptr);
    EXPECT_EQ(this->record(), record);

    source("BAT0", "Battery");
    auto& with = open(record, hasInternalBattery(root.path()));
    ASSERT_NE(with.batterySwitch(), nullptr);
    EXPECT_TRUE(with.batterySwitch()->isChecked());
    EXPECT_EQ(with.batteryLevel()->value(), 40);
    with.batterySwitch()->click();
    EXPECT_FALSE(this->record().autoPauseBatteryEnabled);
    EXPECT_FALSE(with.batteryAction()->isEnabled());
    EXPECT_EQ(this->record().autoPauseBatteryLevel, 40);
}

}  // namespace
}  // namespace brennix::test
