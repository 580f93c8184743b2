/*
 * Checks the list of boot disks a configuration offers, how the boot-disk page's picker follows
 * edits to its model, and that the two sound switches write separate fields. The pages are built
 * directly on a ConfigEditorModel, without an editor window, so a test that needs a page to follow
 * later edits connects the model's signal itself. The assertions read both the widgets and the
 * model, because the two may rightly differ.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>

#include "support/ui/UiTestApplication.h"
#include "ui/configeditor/view/BootDiskPage.h"
#include "ui/configeditor/view/SoundPage.h"

namespace brennix::test {
namespace {

// An editor model holding `config` as loaded for the machine "vm".
std::unique_ptr<ConfigEditorModel> bootTestModel(const VirtualMachineConfig& config) {
    auto model = std::make_unique<ConfigEditorModel>(
        ConfigEditorInputs{"vm", ConfigType::virtualMachine, std::nullopt});
    model->load(config);
    return model;
}

QStringList bootPickerTexts(const QComboBox& picker) {
    QStringList texts;
    for (int i = 0; i < picker.count(); ++i) texts << picker.itemText(i);
    return texts;
}

class BootDiskPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }
};

TEST_F(BootDiskPageTest, ChoicesFollowTheDevicesAndTheGuest) {
    auto config = VirtualMachineConfig::initDefault();
    ASSERT_EQ(config.disks.size(), 1u);
    ASSERT_EQ(config.cds.size(), 1u);
    const std::vector<std::string> linuxChoices{"Auto", config.disks[0].name.str(),
                                                config.cds[0].name.str()};
    EXPECT_EQ(bootDiskChoices(config), linuxChoices);

    NetworkBlockDevice device;
    device.name = "NBD 1";
    config.networkBlockDevices.push_back(device);
    config.general.os = OperatingSystem::macOS;
    // The Linux list plus "NBD 1" and "Recovery" gives Auto, disk, CD, "NBD 1", Recovery, so the
    // order is checked along with the contents.
    auto withRecovery = linuxChoices;
    withRecovery.push_back("NBD 1");
    withRecovery.push_back("Recovery");
    EXPECT_EQ(bootDiskChoices(config), withRecovery) << "Recovery comes last for macOS";
}

TEST_F(BootDiskPageTest, TheStoredNameStaysWhenItsDiskIsRenamed) {
    auto config = VirtualMachineConfig::initDefault();
    config.bootDisk = config.disks[0].name;
    auto model = bootTestModel(config);
    BootDiskPage page(*model);
    // The page does not refresh here without this connection, and the rename below would leave the
    // old names in the picker.
    QObject::connect(model.get(), &ConfigEditorModel::changed, &page, [&page] { page.refresh(); });
    EXPECT_EQ(page.picker()->currentText().toStdString(), config.disks[0].name.str());

    model->edit([](VirtualMachineConfig& c) { c.disks[0].name = "System"; });
    EXPECT_TRUE(bootPickerTexts(*page.picker()).contains("System"));
    EXPECT_EQ(page.picker()->currentIndex(), -1) << "the old name is no choice any more";
    EXPECT_EQ(model->config().bootDisk.str(), config.disks[0].name.str()) << "and is kept";

    const int system = page.picker()->findText("System");
    page.picker()->setCurrentIndex(system);
    // Qt emits activated only for a person's choice, not for setCurrentIndex, so the signal is
    // sent by hand to have the choice stored.
    emit page.picker()->activated(system);
    EXPECT_EQ(model->config().bootDisk.str(), "System");
    EXPECT_EQ(page.picker()->currentIndex(), system);
}

TEST_F(BootDiskPageTest, TheSoundSwitchesEachChangeTheirOwnField) {
    auto model = bootTestModel(VirtualMachineConfig::initDefault());
    SoundPage page(*model);
    EXPECT_TRUE(page.inputSwitch()->isChecked());
    EXPECT_TRUE(page.outputSwitch()->isChecked());
    // Both switches start on. Checking the other field after a click catches a switch that writes
    // both fields or the wrong one.
    page.inputSwitch()->click();
    EXPECT_FALSE(model->config().sound.input);
    EXPECT_TRUE(model->config().sound.output);
    page.outputSwitch()->click();
    EXPECT_FALSE(model->config().sound.output);
    page.inputSwitch()->click();
    EXPECT_TRUE(model->config().sound.input);
    EXPECT_FALSE(model->config().sound.output);
}

}  // namespace
}  // namespace brennix::test
