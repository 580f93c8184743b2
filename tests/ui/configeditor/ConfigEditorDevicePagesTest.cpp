/*
 * Drives the editor window's device pages as a person would, by clicks and typed keys, over a
 * library of fixture machines. Each test opens a window through the router, selects or adds an
 * item in the model, works on the page then shown, and where it saves, reads the configuration
 * back from the library. Saving needs the main queue and the event loop to run before the result
 * can be read. The tests share one process-wide NetworkStore, which the fixture fills with the
 * network "lab" and puts back afterwards.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <fstream>

#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/NetworkStore.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/configeditor/view/BootDiskPage.h"
#include "ui/configeditor/view/CDPage.h"
#include "ui/configeditor/view/ConfigEditorWindow.h"
#include "ui/configeditor/view/DiskPage.h"
#include "ui/configeditor/view/DisplayPage.h"
#include "ui/configeditor/view/LinuxBootImagePage.h"
#include "ui/configeditor/view/LinuxISOView.h"
#include "ui/configeditor/view/NetworkBlockDevicePage.h"
#include "ui/configeditor/view/NetworkPage.h"
#include "ui/configeditor/view/SSHPage.h"
#include "ui/configeditor/view/SerialPortPage.h"
#include "ui/configeditor/view/SharedFolderPage.h"
#include "ui/configeditor/view/SoundPage.h"
#include "ui/configeditor/view/StartupShutdownPage.h"
#include "ui/configeditor/view/WebhookPage.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

// Gives each test the custom network "lab" and a router that can open editor windows. The order of
// setting up and tearing down matters, because the windows are registered with the context that
// `ui` owns.
class ConfigEditorDevicePagesTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        // Kept so that TearDown can restore the shared store; otherwise "lab" would leak into
        // later tests in the same process.
        savedNetworks = NetworkStore::shared().networks().value();
        NetworkStore::shared().setNetworks({F::labNetwork()});
        ui = std::make_unique<TestUiContext>(*library, router);
        registerConfigEditorWindows(router, ui->context, ConfigEditorEnvironment::system());
    }

    void TearDown() override {
        // The windows go first, while the context given at their registration still exists.
        deleteUiTopLevelWindows();
        ui.reset();
        NetworkStore::shared().setNetworks(savedNetworks);
        UiLibraryTest::TearDown();
    }

    ConfigEditorWindow* open(const std::string& name) {
        // Null when the router opens nothing or a window of another type, so callers assert the
        // result before using it. The window is shown here because the visibility checks need a
        // shown parent.
        auto* window = dynamic_cast<ConfigEditorWindow*>(
            router.open(ConfigEditorWindow::kMachineWindowId, name));
        if (window) window->show();
        return window;
    }

    template <class Page>
    Page* select(ConfigEditorWindow& window, const std::string& title) {
        window.model().select(title);
        // A page added to a shown window is shown on the next turn of the event loop.
        QCoreApplication::processEvents();
        auto* shown = dynamic_cast<Page*>(window.currentPage());
        // A wrong page is recorded as a failure but does not end the test, and null is returned;
        // callers must check the pointer before they use it.
        EXPECT_NE(shown, nullptr) << title;
        if (shown) {
            EXPECT_TRUE(shown->isVisible()) << title;
        }
        return shown;
    }

    // Adds an adapter, picks the network "lab" by typing its name into the source picker and
    // turns on the static address: the adapter's page, with the adapter's name in `name`.
    NetworkPage* addAdapterOnLab(ConfigEditorWindow& window, const std::string& mac,
                                 std::string& name) {
        window.model().addResource(ResourceKind::network, [mac] { return mac; });
        // Adding a resource also selects it, so the selected title is the new adapter's name and
        // the current page is its page.
        name = window.model().selectedItem().value_or("");
        auto* network = dynamic_cast<NetworkPage*>(window.currentPage());
        if (network == nullptr) return nullptr;
        network->sourcePicker()->setFocus();
        // Typing into a focused combo box picks the entry that begins with the typed letters,
        // which spares the test from knowing the index of "lab".
        QTest::keyClicks(network->sourcePicker(), "lab");
        EXPECT_EQ(network->sourcePicker()->currentText(), "lab");
        // A click flips the switch, so this turns the static address on only because a new adapter
        // starts with it off.
        network->staticIPSwitch()->click();
        return network;
    }

    // The saved configuration of `machine`'s adapter named `name`, none when there is none.
    std::optional<Network> savedAdapter(const std::string& machine, const std::string& name) {
        // A failed read and a missing adapter both give none, so the has_value assertions in the
        // tests cover both.
        const auto saved = library->configRead(machine, true);
        if (!saved) return std::nullopt;
        for (const auto& adapter : saved->networks) {
            if (adapter.name == name) return adapter;
        }
        return std::nullopt;
    }

    // What the shared store held before the test, written back in TearDown.
    std::vector<NetworkConfig> savedNetworks;
    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

TEST_F(ConfigEditorDevicePagesTest, EveryStorageNetworkAndDevicePageOpensForAFixtureMachine) {
    auto config = library->configRead(F::kUbuntu);
    ASSERT_TRUE(config);
    // The page list has a Display row only while the display is active, and the test selects that
    // row below.
    config->displayActive = true;
    SharedFolder folder;
    folder.id = common::UUID::random();
    folder.name = std::string("Shared Folder 1");
    config->sharedFolders = {folder};
    Network adapter = Network::initDefault();
    // An adapter refers to a custom network by putting its name in `type`; this is the text the
    // source picker is expected to show.
    adapter.type = std::string("lab");
    adapter.ipSuffix = 10;
    config->networks = {adapter};
    NetworkBlockDevice device;
    device.id = common::UUID::random();
    device.name = std::string("Network Block Device 1");
    device.url = std::string("nbd://storage.test:10809/export");
    config->networkBlockDevices = {device};
    SerialPort port;
    port.id = common::UUID::random();
    port.name = std::string("Serial Port 1");
    port.file = std::string("SerialPort1.log");
    config->serialPorts = {port};
    config->webhookUrls = {std::string("https://example.test/hook")};
    // The items must be saved before the window opens, since the editor works on the configuration
    // it loads from the library.
    ASSERT_TRUE(library->saveConfig(*config));

    auto* window = open(F::kUbuntu);
    ASSERT_NE(window, nullptr);
    // The new disk becomes the selected item, which is why the next line can take its title from
    // the model instead of assuming a name.
    window->model().addResource(ResourceKind::disk, {});
    select<DiskPage>(*window, *window->model().selectedItem());
    select<BootDiskPage>(*window, "Boot Disk");
    // Calling front() on an empty list is undefined, so the fixture's CD is asserted before it is
    // named.
    ASSERT_FALSE(config->cds.empty());
    if (auto* cd = select<CDPage>(*window, config->cds.front().name.str())) {
        ASSERT_NE(cd->imagePicker(), nullptr);
        EXPECT_TRUE(cd->imagePicker()->isVisible());
    }
    if (auto* boot = select<LinuxBootImagePage>(*window, "Boot Image")) {
        EXPECT_TRUE(boot->bootArgumentsField()->isVisible());
    }
    select<DisplayPage>(*window, "Display");
    select<SoundPage>(*window, "Sound");
    select<SharedFolderPage>(*window, "Shared Folder 1");
    select<SSHPage>(*window, "SSH");
    select<StartupShutdownPage>(*window, "Startup & Shutdown");
    if (auto* webhooks = select<WebhookPage>(*window, "Webhooks")) {
        // Exactly one row is required before row 0 is read; with none, the index would be out of
        // range.
        ASSERT_EQ(webhooks->rowFields().size(), 1u);
        EXPECT_EQ(webhooks->rowFields()[0]->text(), "https://example.test/hook");
    }
    if (auto* network = select<NetworkPage>(*window, adapter.name)) {
        EXPECT_EQ(network->sourcePicker()->currentText(), "lab");
        EXPECT_TRUE(network->portForwardingSection()->isVisible());
    }
    if (auto* nbd = select<NetworkBlockDevicePage>(*window, "Network Block Device 1")) {
        EXPECT_EQ(nbd->urlField()->text(), "nbd://storage.test:10809/export");
    }
    if (auto* serial = select<SerialPortPage>(*window, "Serial Port 1")) {
        // The port was saved without setting a mode, so this also shows that the default mode
        // appears as "Console".
        EXPECT_EQ(serial->modePicker()->currentText(), "Console");
    }
}

// Items whose names hold no word of their kind (a configuration written by REST or by hand)
// open their own pages when their rows are clicked in the page list.
TEST_F(ConfigEditorDevicePagesTest, ItemsNamedOtherwiseOpenTheirKindsPageFromThePageList) {
    auto config = library->configRead(F::kUbuntu, true);
    ASSERT_TRUE(config);
    SerialPort port;
    port.id = common::UUID::random();
    port.name = std::string("Console");
    port.mode = SerialMode::file;
    port.file = std::string("console.log");
    config->serialPorts = {port};
    Disk data = Disk::initDefault();
    data.name = std::string("Data");
    config->disks.push_back(data);
    ASSERT_TRUE(library->saveConfig(*config));

    auto* window = open(F::kUbuntu);
    ASSERT_NE(window, nullptr);
    auto* list = window->pageList();
    // Returns the page shown after a click on the row, or null when the title matches no row or
    // more than one. A lambda that returns a value cannot use the ASSERT macros, so it records the
    // failure and leaves the null check to the caller.
    const auto click = [&](const QString& title) -> QWidget* {
        const auto rows = list->findItems(title, Qt::MatchExactly);
        if (rows.size() != 1) {
            ADD_FAILURE() << "no single row " << title.toStdString();
            return nullptr;
        }
        // A row scrolled out of sight has a rectangle outside the viewport, and a click at its
        // centre would miss it.
        list->scrollToItem(rows.front());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(rows.front()).center());
        QCoreApplication::processEvents();
        return window->currentPage();
    };
    // The cast is the real check: a port called "Console" must lead to the serial-port page
    // although nothing in its name says so.
    auto* serial = dynamic_cast<SerialPortPage*>(click("Console"));
    ASSERT_NE(serial, nullptr) << "the port named Console shows no serial-port page";
    EXPECT_TRUE(serial->isVisible());
    EXPECT_EQ(serial->fileField()->text(), "console.log");
    EXPECT_TRUE(window->removeButton()->isEnabled());
    EXPECT_NE(dynamic_cast<DiskPage*>(click("Data")), nullptr)
        << "the disk named Data shows no disk page";
}

TEST_F(ConfigEditorDevicePagesTest, NetworkWebhookAndSerialEditsAreSavedAndReadBack) {
    auto* window = open(F::kDebian);
    ASSERT_NE(window, nullptr);

    std::string adapterName;
    auto* network = addAdapterOnLab(*window, "02:11:22:33:44:55", adapterName);
    ASSERT_NE(network, nullptr);
    // Selecting the text first makes the typed "10" replace what the field holds; without it the
    // digits would be added to the old suffix.
    network->suffixField()->field()->selectAll();
    QTest::keyClicks(network->suffixField()->field(), "10");
    // Only the rule's name is typed afterwards, so the ports and protocol checked after the save
    // are the ones a new rule starts with: 8080 to 80 over TCP.
    network->addRuleButton()->click();
    auto* ruleName = qobject_cast<QLineEdit*>(
        network->ruleTable()->cellWidget(0, NetworkPage::nameColumn));
    ASSERT_NE(ruleName, nullptr);
    QTest::keyClicks(ruleName, "Web");

    window->model().addResource(ResourceKind::serialPort, {});
    auto* serial = dynamic_cast<SerialPortPage*>(window->currentPage());
    ASSERT_NE(serial, nullptr);
    serial->modePicker()->setCurrentIndex(1);
    // Setting the index changes what is shown but does not send activated, the signal that stands
    // for a person's choice, so it is emitted as well.
    emit serial->modePicker()->activated(1);
    serial->fileField()->selectAll();
    QTest::keyClicks(serial->fileField(), "serial.log");

    auto* webhooks = select<WebhookPage>(*window, "Webhooks");
    ASSERT_NE(webhooks, nullptr);
    QTest::keyClicks(webhooks->addField(), "https://example.test/hook");
    // Return adds the typed address to the list; the typed text alone is not yet a stored webhook.
    QTest::keyClick(webhooks->addField(), Qt::Key_Return);

    EXPECT_EQ(window->validationText(), std::nullopt);
    window->save();
    // Work that the save leaves on the main queue is run here, and the event loop after it, before
    // the library is read back.
    mainQueue.runPending();
    QCoreApplication::processEvents();

    const auto adapter = savedAdapter(F::kDebian, adapterName);
    ASSERT_TRUE(adapter.has_value());
    EXPECT_EQ(adapter->type, "lab");
    EXPECT_EQ(adapter->macAddress, "02:11:22:33:44:55");
    EXPECT_EQ(adapter->ipSuffix, 10);
    ASSERT_EQ(adapter->portForwardingRules.size(), 1u);
    const auto& rule = adapter->portForwardingRules.front();
    EXPECT_EQ(rule.name, "Web");
    EXPECT_EQ(rule.hostPort, 8080);
    EXPECT_EQ(rule.guestPort, 80);
    EXPECT_EQ(rule.protocol, PortForwardingProtocol::tcp);
    const auto saved = library->configRead(F::kDebian, true);
    ASSERT_TRUE(saved.ok());
    ASSERT_FALSE(saved->serialPorts.empty());
    // The new port was added at the end of the list, so back() finds it even if the fixture
    // machine already had ports.
    EXPECT_EQ(saved->serialPorts.back().mode, SerialMode::file);
    EXPECT_EQ(saved->serialPorts.back().file, "serial.log");
    EXPECT_EQ(saved->webhookUrls, std::vector<ConfigText>{"https://example.test/hook"});
}

// After every add and remove on the Webhooks page of the editor, the address box shows what is
// stored: each address in a row that is drawn whole, or, with none left, the words saying there
// is none, in full.
TEST_F(ConfigEditorDevicePagesTest, TheWebhookBoxShowsItsRowsOrSaysThereAreNoneAfterEveryChange) {
    auto* window = open(F::kDebian);
    ASSERT_NE(window, nullptr);
    // Visible regions are measured below, and they mean something only once the window system has
    // exposed the window.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    auto* page = select<WebhookPage>(*window, "Webhooks");
    ASSERT_NE(page, nullptr);
    // Compares the rows with the addresses in the model, then checks that they are drawn tall
    // enough to read. A failed ASSERT leaves only this lambda, not the test, so the remaining
    // steps still run and report under their own trace.
    const auto expectDrawn = [&](const std::string& step) {
        SCOPED_TRACE(step);
        // Each level of layout (rows, box, page, window) asks the one above on a later turn.
        for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
        const auto& stored = window->model().config().webhookUrls;
        ASSERT_EQ(page->rowFields().size(), stored.size());
        if (stored.empty()) {
            QLabel* none = page->emptyLabel();
            EXPECT_TRUE(none->isVisible()) << "\"No webhook URLs configured.\" is hidden";
            // The height that is really in sight must reach one line of the font. A label with a
            // line height of 16 pixels and only 9 in sight fails, although isVisible() is true for
            // it.
            EXPECT_GE(none->visibleRegion().boundingRect().height(),
                      none->fontMetrics().height())
                << "\"No webhook URLs configured.\" is cut to "
                << none->visibleRegion().boundingRect().height() << " pixels";
        }
        for (std::size_t row = 0; row < stored.size(); ++row) {
            QLineEdit* field = page->rowFields()[row];
            EXPECT_EQ(field->text().toStdString(), stored[row].str());
            EXPECT_TRUE(field->isVisible()) << "row " << row << " is hidden";
            // Rows past the box's height scroll; the first two are always in sight.
            if (row < 2) {
                EXPECT_GE(field->visibleRegion().boundingRect().height(),
                          field->fontMetrics().height())
                    << "row " << row << " is cut to "
                    << field->visibleRegion().boundingRect().height() << " pixels";
            }
        }
    };
    // The expected rows are counted from an empty list, so a fixture that came with webhooks would
    // upset each later step.
    ASSERT_TRUE(page->rowFields().empty()) << "the fixture's machine has no webhooks";
    expectDrawn("opened");
    for (const char* address : {"https://one.test/", "https://two.test/", "https://three.test/"}) {
        QTest::keyClicks(page->addField(), address);
        QTest::keyClick(page->addField(), Qt::Key_Return);
        expectDrawn(std::string("added ") + address);
    }
    // Each remove takes the first row away and keeps the others in their order; the loop is
    // bounded by the rows added, not by what the page shows.
    std::vector<std::string> rows = {"https://one.test/", "https://two.test/",
                                     "https://three.test/"};
    while (!rows.empty()) {
        const std::string removed = rows.front();
        // The button of row 0 is used each time, as the rows below move up after a removal: "one"
        // goes first, then "two", then "three".
        QTest::mouseClick(page->removeButton(0), Qt::LeftButton);
        QCoreApplication::processEvents();
        rows.erase(rows.begin());
        std::vector<std::string> shown;
        for (QLineEdit* field : page->rowFields()) shown.push_back(field->text().toStdString());
        // Comparing whole lists catches a wrong row being removed as well as a changed order. It
        // asserts because the next click relies on row 0 being the expected one.
        ASSERT_EQ(shown, rows) << "after removing the first row, \"" << removed << "\"";
        expectDrawn("removed " + removed);
    }
}

// What a quit asks about: every open editor whose changes are not saved, named by its machine;
// none once they are saved.
TEST_F(ConfigEditorDevicePagesTest, AnEditorWithUnsavedChangesIsNamedForTheQuitQuestion) {
    auto* window = open(F::kDebian);
    ASSERT_NE(window, nullptr);
    // Merely opening the editor must not count as an edit, or a quit would ask about machines
    // nobody changed.
    EXPECT_EQ(ConfigEditorWindow::unsavedEdits(), std::vector<std::string>{});
    auto* webhooks = select<WebhookPage>(*window, "Webhooks");
    ASSERT_NE(webhooks, nullptr);
    QTest::keyClicks(webhooks->addField(), "https://example.test/hook");
    QTest::keyClick(webhooks->addField(), Qt::Key_Return);
    // The call is static and looks over the open editors. Comparing with a list of one also shows
    // that the machine is not named twice.
    EXPECT_EQ(ConfigEditorWindow::unsavedEdits(),
              std::vector<std::string>{"the configuration of the machine '" +
                                       std::string(F::kDebian) + "'"});
    window->save();
    // The save may need several turns to finish, so the condition runs the main queue itself each
    // time it is polled, and the wait ends after 30 seconds at the latest.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            mainQueue.runPending();
            return ConfigEditorWindow::unsavedEdits().empty();
        },
        30'000))
        << "still named after the save: " << ::testing::PrintToString(ConfigEditorWindow::unsavedEdits());
}

TEST_F(ConfigEditorDevicePagesTest, TypedPortsAreKeptAndNamedInTheCheckAndAnEmptyDeviceURLSaves) {
    auto* window = open(F::kDebian);
    ASSERT_NE(window, nullptr);
    std::string adapterName;
    auto* network = addAdapterOnLab(*window, "02:11:22:33:44:56", adapterName);
    ASSERT_NE(network, nullptr);
    network->addRuleButton()->click();
    QTest::keyClicks(network->ruleTable()->cellWidget(0, NetworkPage::nameColumn), "Web");
    // Reads the first rule of the added adapter from the model as it is at the moment of the call,
    // returning a copy that later edits cannot change. at(0) throws if the rule is gone, and a
    // missing adapter throws too, so neither case can pass as a port number.
    const auto rule = [&] {
        for (const auto& adapter : window->model().config().networks) {
            if (adapter.name == adapterName) return adapter.portForwardingRules.at(0);
        }
        throw std::logic_error("the adapter is gone");
    };
    // The person types into the active window.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    const auto typePort = [&](int column, const QString& text) {
        // The field is looked up on each call, so the lambda does not depend on a pointer taken
        // before an earlier edit changed the table.
        QWidget* field = network->ruleTable()->cellWidget(0, column);
        field->setFocus();
        // Ctrl+A makes the new text replace the old, and Return below commits it. Without the
        // selection, typing 70000 into a field with 8080 would mix the two numbers.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
        QCoreApplication::processEvents();
    };

    // A port outside 1-65535 is kept as typed, shown in the locale's format, and the editor's
    // check names the range while Save is refused.
    typePort(NetworkPage::hostPortColumn, "70000");
    EXPECT_EQ(rule().hostPort, 70000);
    auto* hostField =
        qobject_cast<QLineEdit*>(network->ruleTable()->cellWidget(0, NetworkPage::hostPortColumn));
    ASSERT_NE(hostField, nullptr);
    EXPECT_EQ(hostField->text(), "70,000");
    const std::string outOfRange =
        "Port Forwarding in \"" + adapterName + "\": ports must be 1–65535.";
    EXPECT_EQ(window->validationText(), outOfRange);
    EXPECT_FALSE(window->saveButton()->isEnabled());
    typePort(NetworkPage::guestPortColumn, "0");
    EXPECT_EQ(rule().guestPort, 0);
    // The host port is in range now, but the guest port is still 0, so the message must stay: both
    // ends of a rule are checked.
    typePort(NetworkPage::hostPortColumn, "8081");
    EXPECT_EQ(window->validationText(), outOfRange);
    // 65535 is the highest port allowed, so the message goes away exactly at the limit.
    typePort(NetworkPage::guestPortColumn, "65535");
    EXPECT_EQ(window->validationText(), std::nullopt);

    // A network block device without an address is left out of the machine; it does not hold
    // up Save.
    window->model().addResource(ResourceKind::networkBlockDevice, {});
    auto* nbd = dynamic_cast<NetworkBlockDevicePage*>(window->currentPage());
    ASSERT_NE(nbd, nullptr);
    QCoreApplication::processEvents();
    EXPECT_TRUE(nbd->urlField()->text().isEmpty());
    // An empty address shows no message on the page, in line with the editor's check, which
    // accepts it.
    EXPECT_FALSE(nbd->urlMessage()->isVisible());
    EXPECT_EQ(window->validationText(), std::nullopt);
    ASSERT_TRUE(window->saveButton()->isEnabled());
    // Clicking a disabled button does nothing, which is why the button is asserted to be enabled
    // just before.
    QTest::mouseClick(window->saveButton(), Qt::LeftButton);
    mainQueue.runPending();
    QCoreApplication::processEvents();

    const auto adapter = savedAdapter(F::kDebian, adapterName);
    ASSERT_TRUE(adapter.has_value());
    ASSERT_EQ(adapter->portForwardingRules.size(), 1u);
    EXPECT_EQ(adapter->portForwardingRules[0].hostPort, 8081);
    EXPECT_EQ(adapter->portForwardingRules[0].guestPort, 65535);
    const auto saved = library->configRead(F::kDebian, true);
    ASSERT_TRUE(saved.ok());
    ASSERT_FALSE(saved->networkBlockDevices.empty());
    // The device itself is kept in the saved configuration with its empty address, so the person
    // can fill it in later.
    EXPECT_EQ(saved->networkBlockDevices.back().url, "");
}

TEST_F(ConfigEditorDevicePagesTest, SaveRefusesADeviceThePagesMarkAsInvalid) {
    auto* window = open(F::kDebian);
    ASSERT_NE(window, nullptr);
    window->model().addResource(ResourceKind::networkBlockDevice, {});
    auto* nbd = dynamic_cast<NetworkBlockDevicePage*>(window->currentPage());
    ASSERT_NE(nbd, nullptr);
    // The address is well formed but has the wrong scheme, so it reaches the check that an empty
    // address passes.
    QTest::keyClicks(nbd->urlField(), "http://storage.test/export");
    QCoreApplication::processEvents();
    ASSERT_TRUE(nbd->urlMessage()->isVisible());
    // The window and the page must give the same words; a page message without one in the window
    // would leave Save enabled.
    EXPECT_EQ(window->validationText(), nbd->urlMessage()->text().toStdString());
    EXPECT_FALSE(window->saveButton()->isEnabled());
}

}  // namespace
}  // namespace brennix::test
