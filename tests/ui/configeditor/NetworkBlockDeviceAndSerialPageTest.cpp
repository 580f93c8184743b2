/*
 * Drives the network block device page and the serial port page with simulated typing, clicks and
 * picks, then checks what reached the configuration. Each suite's open() builds a list of two
 * entries, loads it into a ConfigEditorModel and shows a page for index 1. An edit travels from
 * the widget to the model, whose changed signal calls refresh() on the page, so assertions can
 * look at both ends. Entry 0 is kept as a copy, and comparing it with the model afterwards shows
 * that an edit stayed within its own entry.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "support/ui/RecordingServices.h"
#include "support/ui/UiTestApplication.h"
#include "ui/configeditor/view/NetworkBlockDevicePage.h"
#include "ui/configeditor/view/SerialPortPage.h"

namespace brennix::test {
namespace {

// Opens a page over a configuration whose list holds a neighbour before the edited entry.
class DevicePageTest : public ::testing::Test {
protected:
    // Qt needs an application object before the first widget exists. Both derived suites inherit
    // this, so one process can call makeUiTestApplication() more than once.
    static void SetUpTestSuite() { makeUiTestApplication(); }

    // The old page goes first because it was built over the model that is replaced next. This
    // order lets a test call open() repeatedly.
    void load(const VirtualMachineConfig& config, ConfigType type) {
        page.reset();
        model = std::make_unique<ConfigEditorModel>(ConfigEditorInputs{"vm", type, std::nullopt});
        model->load(config);
    }

    // Takes ownership of the page but returns its concrete type. The reference stays valid because
    // moving a unique_ptr does not move the object. With the page as the connection's context, Qt
    // drops the connection when the page is destroyed, so the captured pointer is not used
    // afterwards.
    template <class Page>
    Page& show(std::unique_ptr<Page> made) {
        auto& shown = *made;
        QObject::connect(model.get(), &ConfigEditorModel::changed, &shown,
                         [p = &shown] { p->refresh(); });
        // isVisible() is true only when the ancestors are shown too, so without this the
        // visibility checks on child widgets would fail.
        shown.show();
        page = std::move(made);
        return shown;
    }

    void type(QLineEdit* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        if (text.isEmpty()) {
            // keyClicks() with an empty string sends no key and would leave the old text;
            // Backspace deletes the selection instead.
            QTest::keyClick(field, Qt::Key_Backspace);
        } else {
            QTest::keyClicks(field, text);
        }
    }

    // Members are destroyed in reverse order, so the page goes before the model and the services
    // it was built with.
    RecordingServices services;
    std::unique_ptr<ConfigEditorModel> model;
    std::unique_ptr<ConfigPage> page;
};

class NetworkBlockDevicePageTest : public DevicePageTest {
protected:
    NetworkBlockDevicePage& open(OperatingSystem os = OperatingSystem::linux) {
        auto config = VirtualMachineConfig::initDefault();
        config.general.os = os;
        NetworkBlockDevice first;
        first.name = std::string("Network Block Device 1");
        first.url = std::string("nbd://first:10809/a");
        NetworkBlockDevice second;
        second.name = std::string("Network Block Device 2");
        second.url = std::string("nbd://host:10809/export");
        config.networkBlockDevices = {first, second};
        neighbour = first;
        load(config, ConfigType::virtualMachine);
        return show(std::make_unique<NetworkBlockDevicePage>(*model, 1));
    }

    const NetworkBlockDevice& device() const { return model->config().networkBlockDevices.at(1); }

    NetworkBlockDevice neighbour;
};

TEST_F(NetworkBlockDevicePageTest, TheFieldShowsWhySaveWouldRefuseTheAddress) {
    auto& p = open();
    EXPECT_EQ(p.urlField()->text(), "nbd://host:10809/export");
    EXPECT_FALSE(p.urlMessage()->isVisible());

    const std::vector<std::pair<QString, bool>> cases{
        {"http://host/export", false},
        {"", true},
        {"nbd://", false},
        {"nbds://secure.test:10809/disk", true},
        {"nbd+unix:///export?socket=/run/nbd.sock", true},
        {"nbd://host:10809/export", true},
    };
    for (const auto& [url, valid] : cases) {
        type(p.urlField(), url);
        EXPECT_EQ(device().url, url.toStdString()) << "stored as typed";
        EXPECT_EQ(p.urlMessage()->isVisible(), !valid) << url.toStdString();
        if (!valid) {
            EXPECT_EQ(p.urlMessage()->text(),
                      "Network Block Device \"Network Block Device 2\": URL must start with nbd://.");
        }
    }
}

TEST_F(NetworkBlockDevicePageTest, ControlsWriteOnlyTheSelectedDevice) {
    auto& p = open();
    ASSERT_NE(p.interfacePicker(), nullptr);
    EXPECT_EQ(p.interfacePicker()->itemText(1), "NVME");
    p.interfacePicker()->setCurrentIndex(1);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a user's choice, so the test
    // emits it to imitate the pick.
    emit p.interfacePicker()->activated(1);
    EXPECT_EQ(device().interface, DiskInterface::nvme);
    p.readOnlySwitch()->click();
    EXPECT_TRUE(device().readOnly);
    ASSERT_EQ(p.syncModePicker()->count(), 3);
    p.syncModePicker()->setCurrentIndex(1);
    emit p.syncModePicker()->activated(1);
    EXPECT_EQ(device().syncMode, SyncMode::fsync);

    // The stepper stays within 5…300; typed values are kept as typed.
    type(p.timeoutField()->field(), "300");
    // At the upper limit a step up changes nothing, while typing 1000 right after goes past that
    // limit.
    p.timeoutField()->stepBy(1);
    EXPECT_EQ(device().timeout, 300);
    type(p.timeoutField()->field(), "1000");
    EXPECT_EQ(device().timeout, 1000);
    type(p.timeoutField()->field(), "2");
    EXPECT_EQ(device().timeout, 2);
    // 2 is already below the lower limit of 5, so a step down leaves it alone: it neither sinks to
    // 1 nor jumps to 5.
    p.timeoutField()->stepBy(-1);
    EXPECT_EQ(device().timeout, 2);
    // Text that is no number is not written, so the model keeps the last value, 2.
    type(p.timeoutField()->field(), "abc");
    EXPECT_EQ(device().timeout, 2);

    EXPECT_EQ(model->config().networkBlockDevices.at(0), neighbour);
}

// The picker is not created at all for this guest, so callers must test the pointer and not its
// visibility.
TEST_F(NetworkBlockDevicePageTest, AMacGuestHasNoInterfaceRow) {
    auto& p = open(OperatingSystem::macOS);
    EXPECT_EQ(p.interfacePicker(), nullptr);
}

class SerialPortPageTest : public DevicePageTest {
protected:
    // The given port becomes entry 1. The machine name matters here because the log path is built
    // from it: /data/vms, then alpha.zelk, then the file name.
    SerialPortPage& open(const SerialPort& port, ConfigType type = ConfigType::virtualMachine,
                         std::optional<std::filesystem::path> bundles = "/data/vms") {
        auto config = VirtualMachineConfig::initDefault();
        config.general.name = std::string("alpha");
        SerialPort first;
        first.name = std::string("Serial Port 1");
        first.file = std::string("first.log");
        config.serialPorts = {first, port};
        neighbour = first;
        load(config, type);
        return show(std::make_unique<SerialPortPage>(*model, 1, bundles, services));
    }

    // Sets only the name and file; mode and theme stay at their defaults, which the first test
    // expects to read Console and Dark.
    SerialPort added() const {
        SerialPort port;
        port.name = std::string("Serial Port 2");
        port.file = std::string("SerialPort2.log");
        return port;
    }

    const SerialPort& port() const { return model->config().serialPorts.at(1); }

    SerialPort neighbour;
};

TEST_F(SerialPortPageTest, TheModeSwapsThemeAndFileRowsAndKeepsBoth) {
    auto& p = open(added());
    ASSERT_EQ(p.modePicker()->count(), 2);
    EXPECT_EQ(p.modePicker()->currentText(), "Console");
    ASSERT_EQ(p.themePicker()->count(), 6);
    EXPECT_EQ(p.themePicker()->itemText(4), "Solarized Dark");
    EXPECT_EQ(p.themePicker()->currentText(), "Dark");
    EXPECT_TRUE(p.themePicker()->isVisible());
    EXPECT_FALSE(p.fileField()->isVisible());

    p.themePicker()->setCurrentIndex(3);
    emit p.themePicker()->activated(3);
    EXPECT_EQ(port().theme, TerminalTheme::nord);
    p.modePicker()->setCurrentIndex(1);
    emit p.modePicker()->activated(1);
    EXPECT_EQ(port().mode, SerialMode::file);
    EXPECT_FALSE(p.themePicker()->isVisible());
    EXPECT_TRUE(p.fileField()->isVisible());
    EXPECT_EQ(p.fileField()->text(), "SerialPort2.log");
    ASSERT_NE(p.revealButton(), nullptr);
    EXPECT_TRUE(p.revealButton()->isVisible());

    // Going back to the console brings up Nord again and leaves the file name stored: the mode
    // decides which row is shown and resets neither value.
    p.modePicker()->setCurrentIndex(0);
    emit p.modePicker()->activated(0);
    EXPECT_EQ(p.themePicker()->currentText(), "Nord");
    EXPECT_EQ(port().file, "SerialPort2.log");
    EXPECT_EQ(model->config().serialPorts.at(0), neighbour);
}

TEST_F(SerialPortPageTest, ShowInFinderRevealsOnlyAnAllowedNameInTheBundle) {
    SerialPort port = added();
    port.mode = SerialMode::file;
    auto& p = open(port);
    type(p.fileField(), "serial.log");
    // The local variable port hides the accessor of the same name, hence this->.
    EXPECT_EQ(this->port().file, "serial.log");
    EXPECT_TRUE(p.revealButton()->isEnabled());
    p.revealButton()->click();
    EXPECT_EQ(services.calls, std::vector<std::string>{"reveal|/data/vms/alpha.zelk/serial.log"});

    // Each name is stored but cannot be revealed: one climbs out of the bundle, one is config.json
    // although it is a plain name, one lies in a subfolder and one is empty.
    for (const char* name : {"../x", "config.json", "a/b", ""}) {
        type(p.fileField(), name);
        EXPECT_EQ(this->port().file, name) << "stored as typed";
        EXPECT_FALSE(p.revealButton()->isEnabled()) << name;
        // A disabled button ignores click(), so the handler is called directly to prove that it
        // checks the name itself.
        p.revealLogFile();
    }
    // The one call is the earlier reveal of serial.log; none of the four names added another.
    EXPECT_EQ(services.calls.size(), 1u);
}

TEST_F(SerialPortPageTest, TemplatesAndSnapshotsHaveNoShowInFinder) {
    SerialPort port = added();
    port.mode = SerialMode::file;
    for (const auto type : {ConfigType::template_, ConfigType::snapshot}) {
        auto& p = open(port, type);
        EXPECT_TRUE(p.fileField()->isVisible());
        EXPECT_EQ(p.revealButton(), nullptr);
    }
    // Without a bundles folder there is nothing to show.
    auto& p = open(port, ConfigType::virtualMachine, std::nullopt);
    // Here the button exists but is disabled, unlike the null pointer for templates and snapshots.
    EXPECT_FALSE(p.revealButton()->isEnabled());
}

}  // namespace
}  // namespace brennix::test
