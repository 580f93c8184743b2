#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimeEdit>
#include <QToolButton>
#include <fstream>
#include <iterator>
#include <map>

#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "core/BundleLayout.h"
#include "core/MachineLocks.h"
#include "library/BrennixManager.h"
#include "model/SnapshotConfigViewParam.h"
#include "platform/image/RasterImage.h"
#include "stores/SnapshotManager.h"
#include "stores/TemplateManager.h"
#include "support/BadFileForms.h"
#include "support/FileSizeLimit.h"
#include "support/ImmutableEntry.h"
#include "support/TestFiles.h"
#include "support/ui/IdentitySwaps.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/SmallViews.h"
#include "ui/configeditor/view/AutoSnapshotsPage.h"
#include "ui/configeditor/view/CDPage.h"
#include "ui/configeditor/view/ConfigEditorWindow.h"
#include "ui/configeditor/view/CpuMemoryPage.h"
#include "ui/configeditor/view/DiskPage.h"
#include "ui/configeditor/view/GeneralPage.h"
#include "ui/configeditor/view/InputDevicePage.h"
#include "ui/configeditor/view/LinuxBootImagePage.h"
#include "ui/configeditor/view/LinuxISOView.h"
#include "ui/configeditor/view/ProvisioningPage.h"
#include "ui/configeditor/view/RestoreImagePage.h"
#include "ui/configeditor/view/RosettaPage.h"
#include "ui/configeditor/view/SSHPage.h"
#include "ui/configeditor/view/SchedulePage.h"
#include "ui/configeditor/view/SecurityPage.h"
#include "ui/configeditor/view/StartupShutdownPage.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;

class ConfigEditorWindowTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        ui = std::make_unique<TestUiContext>(*library, router);
        ConfigEditorEnvironment environment = ConfigEditorEnvironment::system();
        environment.processorCount = [] { return 4; };
        environment.nestedVirtualization = [] { return true; };
        // The first draw is a fixture machine's name, so that the editor must draw again.
        environment.drawName = [this] {
            return draws++ == 0 ? std::string(F::kUbuntu) : "quiet harbor " + std::to_string(draws);
        };
        // No page test reaches the application's download manager.
        environment.downloads = CatalogDownloads{
            .entryForFile = [](const std::string&) { return std::optional<DownloadEntry>(); },
            .statusForFile = [](const std::string&) { return std::optional<std::string>(); },
            .cancel = [](const std::string&) { return DownloadStartResult{}; },
            .start = [](bool, const std::string&, const std::filesystem::path&) {
                return DownloadStartResult{};
            }};
        registerConfigEditorWindows(router, ui->context, environment);
    }

    void TearDown() override {
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // The template "Base", made from the Debian machine and listed.
    bool addBaseTemplate() {
        Template record;
        record.id = common::UUID::random();
        record.source = F::kDebian;
        record.name = "Base";
        auto templates = ui->stores.templateManager();
        return templates->createTemplateFromVM(MachineTarget::resolvedNow(record.source), record)
                   .success &&
               templates->addTemplate(record).success;
    }

    // The snapshot "before upgrade" of the Fedora machine, taken and listed.
    bool addFedoraSnapshot() {
        auto snapshots = ui->stores.snapshotManager(library->openedTarget(F::kFedora));
        Snapshot snapshot;
        snapshot.id = common::UUID::random();
        snapshot.name = "before upgrade";
        return snapshots->createSnapshot(snapshot).success &&
               snapshots->addSnapshot(snapshot).success;
    }

    ConfigEditorWindow* open(const std::string& id, const nlohmann::json& value) {
        return dynamic_cast<ConfigEditorWindow*>(router.open(id, value));
    }

    // Runs the library's completions and the window's queued closing.
    void settle() {
        mainQueue.runPending();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::vector<std::string> reports() const {
        std::vector<std::string> found;
        for (const auto& call : ui->services.calls) {
            if (call.rfind("report|", 0) == 0) found.push_back(call);
        }
        return found;
    }

    template <class Page>
    Page* page(ConfigEditorWindow& window, const std::string& title) {
        window.model().select(title);
        return dynamic_cast<Page*>(window.currentPage());
    }

    // Adds a disk as a person does: from the add popover's "Disk" item. False when there is none.
    static bool addDiskFromPopover(ConfigEditorWindow& window) {
        window.showAddPopover();
        if (window.addPopover() == nullptr) return false;
        PopoverMenuItemView* diskItem = nullptr;
        for (auto* item : window.addPopover()->findChildren<PopoverMenuItemView*>()) {
            if (item->text().endsWith("Disk") && !item->text().contains("Block")) diskItem = item;
        }
        if (diskItem == nullptr) return false;
        diskItem->click();
        return true;
    }

    int draws = 0;
    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

TEST_F(ConfigEditorWindowTest, TheRouterOpensEachKindWithItsLoadedConfiguration) {
    auto* machine = open(ConfigEditorWindow::kMachineWindowId, F::kUbuntu);
    ASSERT_NE(machine, nullptr);
    EXPECT_EQ(machine->windowTitle(), QString("Edit ") + F::kUbuntu);
    EXPECT_EQ(machine->model().config().general.name, F::kUbuntu);
    EXPECT_EQ(machine->size(), QSize(675, 660));
    EXPECT_EQ(machine->model().selectedItem(), "General");
    EXPECT_FALSE(machine->statusButton()->isVisibleTo(machine)) << machine->statusText().value_or("");
    EXPECT_FALSE(machine->saveButton()->isEnabled());
    EXPECT_FALSE(machine->isReadOnly());
    EXPECT_EQ(router.open(ConfigEditorWindow::kMachineWindowId, F::kUbuntu), machine)
        << "the open editor is raised";

    ASSERT_TRUE(addBaseTemplate());
    auto* templ = open(ConfigEditorWindow::kTemplateWindowId, "Base");
    ASSERT_NE(templ, nullptr);
    EXPECT_EQ(templ->windowTitle(), "Edit Base");
    EXPECT_EQ(templ->model().config().general.name, F::kDebian);
    EXPECT_FALSE(templ->isReadOnly());

    ASSERT_TRUE(addFedoraSnapshot());
    nlohmann::json value = SnapshotConfigViewParam{"before upgrade", F::kFedora};
    auto* snap = open(ConfigEditorWindow::kSnapshotWindowId, value);
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->windowTitle(), "before upgrade");
    EXPECT_EQ(snap->model().config().general.name, F::kFedora);
    EXPECT_TRUE(snap->isReadOnly());
    EXPECT_FALSE(snap->detailArea()->isEnabled());
    EXPECT_FALSE(snap->saveButton()->isEnabled());
    EXPECT_FALSE(snap->addButton()->isEnabled());
    EXPECT_TRUE(snap->pageList()->isEnabled()) << "every page can still be viewed";
    snap->pageList()->setCurrentRow(1);
    EXPECT_EQ(snap->model().selectedItem(), "CPU & Memory");
    EXPECT_NE(dynamic_cast<CpuMemoryPage*>(snap->currentPage()), nullptr);
}

TEST_F(ConfigEditorWindowTest, ANewMachineIsCreatedWithItsSecretsSealed) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, "");
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Create");
    EXPECT_EQ(window->model().selectedItem(), "General");
    EXPECT_EQ(window->model().config().general.name, "quiet harbor 2") << "a taken name is skipped";
    EXPECT_EQ(window->statusText(), "You have unsaved changes.");
    EXPECT_TRUE(window->saveButton()->isEnabled());
    ASSERT_NE(dynamic_cast<GeneralPage*>(window->currentPage()), nullptr);

    ASSERT_TRUE(addDiskFromPopover(*window));
    const auto& added = window->model().config().disks.back();
    EXPECT_EQ(window->model().selectedItem(), added.id.toString());
    EXPECT_EQ(added.size, 20);
    EXPECT_EQ(added.type, DiskType::dynamic);
    EXPECT_EQ(window->pageList()->currentItem()->text(), "Disk 2");

    auto* security = page<SecurityPage>(*window, "Security");
    ASSERT_NE(security, nullptr);
    QTest::keyClicks(security->password(), "lock me");
    window->model().editCredentials([](TypedCredentials& t) { t.sshPassword = "guest pass"; });
    window->model().edit([](VirtualMachineConfig& c) { c.ssh.username = "ada"; });

    QPointer<ConfigEditorWindow> alive(window);
    window->save();
    const auto working = window->model().config();
    settle();
    EXPECT_TRUE(alive.isNull()) << "the editor closes after creating";
    const auto expected = std::vector<std::string>{"report|Virtual Machine Created|false|"};
    EXPECT_EQ(reports(), expected);

    library->dropConfig("quiet harbor 2");
    const auto saved = library->configRead("quiet harbor 2", true);
    ASSERT_TRUE(saved.ok());
    // Reading a restore image without an interface gives it the default one.
    auto expectedConfig = working;
    expectedConfig.ipsw.interface = saved->ipsw.interface;
    EXPECT_EQ(saved->toJSONText(), expectedConfig.toJSONText());
    EXPECT_EQ(saved->security.passwordHashed, *common::sha256Base64("lock me"));
    EXPECT_EQ(common::decryptAESGCM(saved->ssh.encryptedPassword,
                                    common::GroupUserDefaultManager::shared().credentialPassphrase()),
              "guest pass");
}

TEST_F(ConfigEditorWindowTest, SSHAndStartupPagesSaveSealedSecretsAndTheirRecords) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kDebian);
    ASSERT_NE(window, nullptr);
    auto* ssh = page<SSHPage>(*window, "SSH");
    ASSERT_NE(ssh, nullptr);
    QTest::keyClicks(ssh->usernameField(), "ada");
    QTest::keyClicks(ssh->passwordField(), "open sesame");
    ssh->privateKeyButton()->click();
    ssh->keyEditor()->setPlainText("-----BEGIN PRIVATE KEY-----");
    EXPECT_TRUE(window->model().config().ssh.encryptedPassword.empty())
        << "typed secrets stay in the editor until the save";

    auto* startup = page<StartupShutdownPage>(*window, "Startup & Shutdown");
    ASSERT_NE(startup, nullptr);
    startup->autoStartSwitch()->click();
    startup->delayField()->stepBy(2);
    emit startup->closePicker()->activated(3);

    window->save();
    settle();
    EXPECT_EQ(reports(), std::vector<std::string>{"report|Virtual Machine Updated|false|"});
    const auto saved = library->configRead(F::kDebian, true);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->ssh.username, "ada");
    EXPECT_EQ(saved->ssh.authType, SSHAuthType::privateKey);
    const auto passphrase = common::GroupUserDefaultManager::shared().credentialPassphrase();
    EXPECT_EQ(common::decryptAESGCM(saved->ssh.encryptedPassword, passphrase), "open sesame");
    EXPECT_EQ(common::decryptAESGCM(saved->ssh.encryptedPrivateKey, passphrase),
              "-----BEGIN PRIVATE KEY-----");
    EXPECT_TRUE(saved->startupShutdown.autoStart);
    EXPECT_EQ(saved->startupShutdown.startupDelay, 10);
    EXPECT_EQ(saved->startupShutdown.windowCloseBehavior, WindowCloseBehavior::background);
    std::ifstream file(bundle(F::kDebian) / "config.json");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("open sesame"), std::string::npos);
    EXPECT_EQ(text.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST_F(ConfigEditorWindowTest, EditingAndRenamingMovesTheBundle) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kDebian);
    ASSERT_NE(window, nullptr);
    auto* cpu = page<CpuMemoryPage>(*window, "CPU & Memory");
    ASSERT_NE(cpu, nullptr);
    ASSERT_EQ(cpu->processors()->count(), 4);
    cpu->processors()->setCurrentIndex(2);
    emit cpu->processors()->activated(2);
    EXPECT_EQ(window->model().config().cpuMemory.cpuCount, 3);
    EXPECT_EQ(window->statusText(), "You have unsaved changes.");

    auto* general = page<GeneralPage>(*window, "General");
    ASSERT_NE(general, nullptr);
    EXPECT_FALSE(general->os()->isEnabled()) << "the system is fixed while editing";
    general->name()->clear();
    QTest::keyClicks(general->name(), F::kKali);
    EXPECT_EQ(window->statusText(), "A virtual machine named \"Kali\" already exists.");
    EXPECT_FALSE(window->saveButton()->isEnabled());
    general->name()->clear();
    QTest::keyClicks(general->name(), "debian-renamed");
    EXPECT_TRUE(window->saveButton()->isEnabled());

    window->save();
    settle();
    EXPECT_EQ(reports(), std::vector<std::string>{"report|Virtual Machine Updated|false|"});
    EXPECT_FALSE(std::filesystem::exists(bundle(F::kDebian)));
    ASSERT_TRUE(std::filesystem::exists(bundle("debian-renamed")));
    const auto saved = library->configRead("debian-renamed", true);
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->cpuMemory.cpuCount, 3);
}

// The action's one report is an error saying that the window's machine was renamed or
// replaced.
void expectReplacedRefusal(const std::vector<std::string>& said) {
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("was renamed or replaced while this window was open"),
              std::string::npos)
        << said[0];
    EXPECT_TRUE(said[0].ends_with("|true|")) << said[0];
}

// The editor was opened on one machine; while it was open, another machine came to bear its
// name. Save must not land on that other machine, nor on the one that was renamed away.
TEST_F(ConfigEditorWindowTest, SaveIsRefusedOnceAnotherMachineStandsBehindTheName) {
    for (const auto& c : identitySwaps(F::kDebian, F::kKali, F::kAlpine, F::kNixos)) {
        SCOPED_TRACE(c.what);
        auto* window = open(ConfigEditorWindow::kMachineWindowId, c.opened);
        ASSERT_NE(window, nullptr);
        auto* general = page<GeneralPage>(*window, "General");
        ASSERT_NE(general, nullptr);
        auto* notes = general->findChild<QPlainTextEdit*>();
        ASSERT_NE(notes, nullptr);
        QTest::keyClicks(notes, "typed while the names moved");
        ASSERT_TRUE(window->saveButton()->isEnabled());

        const std::string movedTo = c.replace(*library);
        const auto standing = filesUnder(bundle(c.opened));
        const auto moved = movedTo.empty() ? decltype(standing){} : filesUnder(bundle(movedTo));
        ui->services.calls.clear();

        QTest::mouseClick(window->saveButton(), Qt::LeftButton);
        settle();
        expectReplacedRefusal(reports());
        EXPECT_EQ(filesUnder(bundle(c.opened)), standing);
        if (!movedTo.empty()) {
            EXPECT_EQ(filesUnder(bundle(movedTo)), moved);
        }
    }
}

// Another writer changes the machine's configuration while its editor is open: the editor's
// Save is refused naming the configuration, nothing on disk changes, and Reload brings the
// stored configuration in, after which a Save keeps both changes.
TEST_F(ConfigEditorWindowTest, ASaveOverAChangeMadeWhileTheEditorWasOpenIsRefusedUntilReload) {
    const std::string name = F::kFedora;
    const auto stored = [&] { return *library->configRead(name, true); };
    // The snapshot restored below holds the configuration as it is now.
    auto snapshots = ui->stores.snapshotManager(library->openedTarget(name));
    Snapshot snapshot;
    snapshot.id = common::UUID::random();
    snapshot.name = "before the change";
    ASSERT_TRUE(snapshots->createSnapshot(snapshot).success);
    ASSERT_TRUE(snapshots->addSnapshot(snapshot).success);
    Disk data = Disk::initDefault();
    data.name = "Data";
    const auto dataImage = diskImagePath(bundle(name), data.id);

    struct Case {
        std::string what;
        std::function<void()> change;
    };
    const std::vector<Case> cases = {
        {"memory",
         [&] {
             auto c = stored();
             c.cpuMemory.memorySize += 256;
             ASSERT_TRUE(library->saveConfig(c));
         }},
        {"disk added with data",
         [&] {
             { std::ofstream(dataImage, std::ios::binary) << "the data disk's content"; }
             auto c = stored();
             c.disks.push_back(data);
             ASSERT_TRUE(library->saveConfig(c));
         }},
        {"disk removed",
         [&] {
             auto c = stored();
             std::erase_if(c.disks, [&](const Disk& disk) { return disk.id == data.id; });
             ASSERT_TRUE(library->saveConfig(c));
             std::filesystem::remove(dataImage);
         }},
        {"snapshot restored", [&] { ASSERT_TRUE(snapshots->restoreSnapshot(snapshot).success); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto* window = open(ConfigEditorWindow::kMachineWindowId, name);
        ASSERT_NE(window, nullptr);
        auto* notes = page<GeneralPage>(*window, "General")->findChild<QPlainTextEdit*>();
        ASSERT_NE(notes, nullptr);
        QTest::keyClicks(notes, " " + QString::fromStdString(c.what));
        ASSERT_TRUE(window->saveButton()->isEnabled());
        EXPECT_FALSE(window->reloadButton()->isVisible());

        c.change();
        const VirtualMachineConfig changed = stored();
        const auto files = filesUnder(bundle(name));
        ui->services.calls.clear();
        QTest::mouseClick(window->saveButton(), Qt::LeftButton);
        settle();
        EXPECT_EQ(reports(), std::vector<std::string>{"report|The configuration of '" + name +
                                                      "' changed since this window opened it|"
                                                      "true|"});
        EXPECT_EQ(filesUnder(bundle(name)), files) << "the refused save changed files";
        EXPECT_EQ(stored(), changed);
        ASSERT_EQ(router.windows(ConfigEditorWindow::kMachineWindowId).size(), 1u);
        ASSERT_TRUE(window->reloadButton()->isVisible());

        QTest::mouseClick(window->reloadButton(), Qt::LeftButton);
        settle();
        EXPECT_EQ(window->model().config(), changed);
        EXPECT_FALSE(window->reloadButton()->isVisible());
        notes = page<GeneralPage>(*window, "General")->findChild<QPlainTextEdit*>();
        ASSERT_NE(notes, nullptr);
        QTest::keyClicks(notes, " again");
        ui->services.calls.clear();
        QTest::mouseClick(window->saveButton(), Qt::LeftButton);
        settle();
        EXPECT_EQ(reports(), std::vector<std::string>{"report|Virtual Machine Updated|false|"});
        const VirtualMachineConfig saved = stored();
        EXPECT_NE(saved.general.descr.str().find("again"), std::string::npos);
        VirtualMachineConfig expected = changed;
        expected.general.descr = saved.general.descr;
        EXPECT_EQ(saved, expected);
        EXPECT_EQ(std::filesystem::exists(dataImage), c.what == "disk added with data");
    }
}

// A Save into a bundle that cannot be written shows one alert, and it says why; the editor stays
// open with the typed change.
TEST_F(ConfigEditorWindowTest, ASaveThatCannotWriteShowsOneAlertWithTheReason) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kDebian);
    ASSERT_NE(window, nullptr);
    auto* general = page<GeneralPage>(*window, "General");
    ASSERT_NE(general, nullptr);
    auto* notes = general->findChild<QPlainTextEdit*>();
    ASSERT_NE(notes, nullptr);
    QTest::keyClicks(notes, "typed into a locked bundle");
    ASSERT_TRUE(window->saveButton()->isEnabled());
    const auto before = filesUnder(bundle(F::kDebian));
    const std::size_t shown = alertMessages().size();
    {
        const ImmutableEntry locked(bundle(F::kDebian));
        if (locked.failure()) GTEST_SKIP() << *locked.failure();
        QTest::mouseClick(window->saveButton(), Qt::LeftButton);
        settle();
    }
    const auto messages = alertMessages();
    const std::vector<std::string> added(messages.begin() + std::ptrdiff_t(shown), messages.end());
    ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
    EXPECT_TRUE(added.front().starts_with("Failed to save config to " +
                                          configFilePath(bundle(F::kDebian)).string() + ": "))
        << added.front();
    EXPECT_NE(added.front().find("Operation not permitted"), std::string::npos) << added.front();
    EXPECT_EQ(filesUnder(bundle(F::kDebian)), before);
    EXPECT_NE(router.windows(ConfigEditorWindow::kMachineWindowId).size(), 0u)
        << "the editor closed on a failed save";
}

// A Save that cannot make the machine or one of its disk images shows one alert, which names
// what could not be made and says why; the editor stays open and nothing is left behind.
TEST_F(ConfigEditorWindowTest, ASaveThatCannotMakeWhatItAddsShowsOneAlertWithTheReason) {
    struct Case {
        const char* name;
        // Empty: a new machine.
        std::string machine;
        // The bundles folder cannot take a new entry; otherwise files are capped at a size
        // below a disk image's.
        bool lockFolder;
        std::string expectedStart;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"a new machine in a folder that cannot be written", "", true,
         "Failed to create Directory: ", "Operation not permitted"},
        {"a new machine whose disk image cannot be made", "", false, "Failed to create disk image ",
         "File too large"},
        {"a machine given a disk whose image cannot be made", F::kDebian, false,
         "Failed to create disk image " + bundle(F::kDebian).string() + "/", "File too large"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto* window = open(ConfigEditorWindow::kMachineWindowId, entry.machine);
        ASSERT_NE(window, nullptr);
        const std::string name = window->model().config().general.name;
        if (!entry.machine.empty()) {
            ASSERT_TRUE(addDiskFromPopover(*window));
        }
        ASSERT_TRUE(window->saveButton()->isEnabled());
        const auto before = filesUnder(bundles.path());
        const std::size_t shown = alertMessages().size();
        {
            std::optional<ImmutableEntry> locked;
            std::optional<FileSizeLimit> capped;
            if (entry.lockFolder) {
                locked.emplace(bundles.path());
                if (locked->failure()) GTEST_SKIP() << *locked->failure();
            } else {
                capped.emplace(16 * 1024 * 1024);
            }
            QTest::mouseClick(window->saveButton(), Qt::LeftButton);
            settle();
        }
        const auto messages = alertMessages();
        const std::vector<std::string> added(messages.begin() + std::ptrdiff_t(shown),
                                             messages.end());
        EXPECT_EQ(added.size(), 1u) << ::testing::PrintToString(added);
        if (added.empty()) continue;
        EXPECT_TRUE(added.front().starts_with(entry.expectedStart)) << added.front();
        EXPECT_NE(added.front().find(entry.machine.empty() ? name : entry.machine),
                  std::string::npos)
            << added.front();
        EXPECT_TRUE(added.front().ends_with(entry.reason)) << added.front();
        EXPECT_EQ(filesUnder(bundles.path()), before);
        EXPECT_NE(router.windows(ConfigEditorWindow::kMachineWindowId).size(), 0u)
            << "the editor closed on a failed save";
        deleteUiTopLevelWindows();
        settle();
    }
}

TEST_F(ConfigEditorWindowTest, RemovingAnExistingDiskAsksAndReturnsToGeneral) {
    // Two disks named "Disk 1": 40 GB in the bundle, and 10 GB outside it.
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kNixos);
    ASSERT_NE(window, nullptr);
    const auto before = window->model().config().disks;
    ASSERT_EQ(before.size(), 2u);
    const auto rows = [&] {
        QStringList titles;
        for (int i = 0; i < window->pageList()->count(); ++i) {
            titles << window->pageList()->item(i)->text();
        }
        return titles;
    };
    EXPECT_EQ(rows().count("Disk 1"), 2);
    EXPECT_FALSE(rows().contains("Auto Snapshots"));
    const int first = static_cast<int>(rows().indexOf("Disk 1"));
    // Each row of a shared name stands for its own disk: its page, its selection.
    const auto click = [&](int row) {
        auto* list = window->pageList();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          list->visualItemRect(list->item(row)).center());
    };
    const auto shownSize = [&]() -> std::int64_t {
        auto* page = dynamic_cast<DiskPage*>(window->currentPage());
        if (!page) return -1;
        return page->findChild<IntegerStepperField*>()->value();
    };
    for (const auto& [row, disk] : {std::pair{first + 1, before[1]}, std::pair{first, before[0]},
                                    std::pair{first + 1, before[1]}}) {
        click(row);
        EXPECT_EQ(window->pageList()->currentRow(), row);
        EXPECT_EQ(window->model().selectedItem(), disk.id.toString());
        EXPECT_EQ(shownSize(), disk.size) << "the page of the clicked disk";
        const auto labels = window->findChildren<QLabel*>();
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](const QLabel* label) {
            return label->isVisible() && label->text().endsWith(" - Disk 1");
        })) << "the heading names the disk";
    }
    // The remove button takes the clicked disk, the second one, and only it.
    EXPECT_TRUE(window->removeButton()->isEnabled());
    ui->services.confirmAnswers = {false};
    QTest::mouseClick(window->removeButton(), Qt::LeftButton);
    EXPECT_EQ(ui->services.calls.back(),
              "confirm|Do you want delete the disk and its content?|This action cannot be undone");
    EXPECT_EQ(window->model().selectedItem(), "General");
    EXPECT_TRUE(window->model().pendingDiskDeletions().empty());
    ASSERT_EQ(window->model().config().disks.size(), 1u);
    EXPECT_EQ(window->model().config().disks[0].id, before[0].id);
    EXPECT_EQ(rows().count("Disk 1"), 1);

    // A selection by the name alone still names neither of two disks bearing it.
    window->model().edit([&](VirtualMachineConfig& c) { c.disks.push_back(before[1]); });
    window->model().select("Disk 1");
    window->removeSelectedResource();
    EXPECT_EQ(ui->services.calls.back(),
              "report|Cannot remove 'Disk 1': it could be any of disk 'Disk 1' (" +
                  before[0].id.toString() + "), disk 'Disk 1' (" + before[1].id.toString() +
                  "). Rename one of them on its page first.|true|");
    EXPECT_EQ(window->model().config().disks, before);

    window->model().select("General");
    EXPECT_FALSE(window->removeButton()->isEnabled());
    window->model().select("Display");
    window->removeSelectedResource();
    EXPECT_FALSE(window->model().config().displayActive);
    EXPECT_EQ(window->model().selectedItem(), "Display");
    EXPECT_TRUE(window->pageList()->findItems("Display", Qt::MatchExactly).isEmpty());
}

TEST_F(ConfigEditorWindowTest, GeneralPageRules) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, "");
    auto* general = dynamic_cast<GeneralPage*>(window->currentPage());
    ASSERT_NE(general, nullptr);
    EXPECT_TRUE(general->os()->isEnabled());
    EXPECT_EQ(general->os()->count(), 1);

    general->fullScreen()->click();
    EXPECT_TRUE(window->model().config().general.fullScreen);
    general->headless()->click();
    EXPECT_FALSE(window->model().config().general.fullScreen);
    EXPECT_FALSE(general->fullScreen()->isEnabled());
    general->headless()->click();
    EXPECT_TRUE(general->fullScreen()->isEnabled());
    EXPECT_FALSE(general->fullScreen()->isChecked());

    window->model().edit([](auto& c) { c.general.distro = OperatingSystemDistro::ubuntu; });
    window->model().edit([](auto& c) { c.general.os = OperatingSystem::macOS; });
    EXPECT_EQ(window->model().config().general.distro, OperatingSystemDistro::macOS);
    window->model().edit([](auto& c) { c.general.distro = OperatingSystemDistro::sonoma; });
    window->model().edit([](auto& c) { c.general.os = OperatingSystem::linux; });
    EXPECT_EQ(window->model().config().general.distro, OperatingSystemDistro::linux);

    draws = 0;  // the next draw is a taken name
    general->regenerateName();
    const auto taken = library->items();
    EXPECT_EQ(std::find(taken.begin(), taken.end(), window->model().config().general.name.str()),
              taken.end());
    EXPECT_EQ(general->name()->text().toStdString(), window->model().config().general.name.str());
}

TEST_F(ConfigEditorWindowTest, SetIconWritesAnExistingBundlesIconAtOnceAndANewOneLater) {
    const auto png = home() / "icon.png";
    QImage image(8, 8, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(png.string())));

    auto* existing = open(ConfigEditorWindow::kMachineWindowId, F::kAlpine);
    auto* general = dynamic_cast<GeneralPage*>(existing->currentPage());
    ASSERT_NE(general, nullptr);
    EXPECT_FALSE(general->resetButton()->isVisibleTo(general));
    ui->services.panelAnswers = {png};
    general->chooseIcon();
    EXPECT_TRUE(std::filesystem::exists(bundle(F::kAlpine) / "icon.png"));
    EXPECT_TRUE(general->resetButton()->isVisibleTo(general));
    general->resetIcon();
    EXPECT_FALSE(std::filesystem::exists(bundle(F::kAlpine) / "icon.png"));

    auto* created = open(ConfigEditorWindow::kMachineWindowId, "");
    auto* newGeneral = dynamic_cast<GeneralPage*>(created->currentPage());
    ASSERT_NE(newGeneral, nullptr);
    ui->services.panelAnswers = {png};
    newGeneral->chooseIcon();
    EXPECT_TRUE(created->model().pendingCustomIcon().has_value());
    const std::string name = created->model().config().general.name;
    EXPECT_FALSE(std::filesystem::exists(bundle(name)));
    created->save();
    settle();
    EXPECT_TRUE(std::filesystem::exists(bundle(name) / "icon.png"));
}

// The editor was opened on one machine; while it was open, its machine was renamed away and
// another one renamed to its name. Set Icon… and Reset, clicked, are refused in words: neither
// machine's icon changes.
TEST_F(ConfigEditorWindowTest, IconChangesAreRefusedOnceAnotherMachineStandsBehindTheName) {
    const auto png = home() / "icon.png";
    QImage image(8, 8, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(QString::fromStdString(png.string())));
    const RasterImage blue{4, 4, std::vector<std::uint8_t>(4 * 4 * 4, 200)};
    for (const char* machine : {F::kDebian, F::kKali}) {
        ASSERT_TRUE(library->setBundleIcon(bundle(machine), blue, std::nullopt).success);
    }
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kDebian);
    auto* general = dynamic_cast<GeneralPage*>(window->currentPage());
    ASSERT_NE(general, nullptr);
    QPushButton* setIcon = nullptr;
    for (auto* button : general->findChildren<QPushButton*>()) {
        if (button->text() == "Set Icon\u2026") setIcon = button;
    }
    ASSERT_NE(setIcon, nullptr);
    ASSERT_TRUE(general->resetButton()->isVisibleTo(general));

    ASSERT_TRUE(library->renameVirtualMachine(F::kDebian, "debian-moved").success);
    ASSERT_TRUE(library->renameVirtualMachine(F::kKali, F::kDebian).success);
    const auto standing = filesUnder(bundle(F::kDebian));
    const auto moved = filesUnder(bundle("debian-moved"));
    const std::pair<const char*, std::function<void()>> clicks[] = {
        {"Set Icon",
         [&] {
             ui->services.panelAnswers = {png};
             QTest::mouseClick(setIcon, Qt::LeftButton);
         }},
        {"Reset", [&] { QTest::mouseClick(general->resetButton(), Qt::LeftButton); }},
    };
    for (const auto& [button, click] : clicks) {
        SCOPED_TRACE(button);
        ui->services.calls.clear();
        click();
        settle();
        expectReplacedRefusal(reports());
        EXPECT_EQ(filesUnder(bundle(F::kDebian)), standing);
        EXPECT_EQ(filesUnder(bundle("debian-moved")), moved);
    }
}

TEST_F(ConfigEditorWindowTest, CpuMemoryAndAutoSnapshotSteppers) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kUbuntu);
    window->model().edit([](auto& c) { c.cpuMemory.memorySize = 1000; });
    auto* cpu = page<CpuMemoryPage>(*window, "CPU & Memory");
    ASSERT_NE(cpu, nullptr);
    QStringList choices;
    for (int i = 0; i < cpu->processors()->count(); ++i) choices << cpu->processors()->itemText(i);
    EXPECT_EQ(choices, QStringList({"1", "2", "3", "4"}));
    cpu->memory()->stepBy(1);
    EXPECT_EQ(window->model().config().cpuMemory.memorySize, 1256);
    cpu->memory()->stepBy(-1);
    cpu->memory()->stepBy(-1);
    EXPECT_EQ(window->model().config().cpuMemory.memorySize, 744);
    cpu->memory()->field()->clear();
    QTest::keyClicks(cpu->memory()->field(), "70,000");
    EXPECT_EQ(window->model().config().cpuMemory.memorySize, 70000) << "typed values are kept";
    cpu->memory()->stepBy(1);
    EXPECT_EQ(window->model().config().cpuMemory.memorySize, 70000);

    auto* snapshots = page<AutoSnapshotsPage>(*window, "Auto Snapshots");
    ASSERT_NE(snapshots, nullptr);
    EXPECT_FALSE(snapshots->count()->isEnabled()) << "disabled while off";
    window->model().edit([](auto& c) {
        c.autoSnapshots.enable = true;
        c.autoSnapshots.maxSnapshots = 25;
    });
    EXPECT_TRUE(snapshots->count()->isEnabled());
    snapshots->count()->setValue(25);
    snapshots->count()->stepBy(1);
    EXPECT_EQ(window->model().config().autoSnapshots.maxSnapshots, 25);
    snapshots->count()->stepBy(-1);
    EXPECT_EQ(window->model().config().autoSnapshots.maxSnapshots, 24);
}

TEST_F(ConfigEditorWindowTest, ScheduleChipsSwitchesAndTimes) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kUbuntu);
    auto* schedule = page<SchedulePage>(*window, "Schedule");
    ASSERT_NE(schedule, nullptr);
    const auto& stored = [&]() -> const Schedule& { return window->model().config().schedule; };

    schedule->chip(6)->click();
    EXPECT_TRUE(stored().days.empty()) << "chips do nothing while the schedule is off";
    window->model().edit([](auto& c) { c.schedule.enabled = true; });
    schedule->chip(6)->click();  // Sun
    schedule->chip(0)->click();  // Mon
    EXPECT_EQ(stored().days, (std::vector<std::int64_t>{1, 7}));
    schedule->chip(6)->click();
    EXPECT_EQ(stored().days, (std::vector<std::int64_t>{1}));

    schedule->startSwitch()->click();
    EXPECT_EQ(stored().startTime, "09:00");
    EXPECT_TRUE(schedule->startTime()->isVisibleTo(schedule));
    EXPECT_EQ(schedule->startTime()->time(), QTime(9, 0));
    schedule->stopSwitch()->click();
    EXPECT_EQ(stored().shutdownTime, "18:00");
    schedule->stopTime()->setTime(QTime(19, 5));
    EXPECT_EQ(stored().shutdownTime, "19:05");
    schedule->startSwitch()->click();
    EXPECT_EQ(stored().startTime, "");
    EXPECT_FALSE(schedule->startTime()->isVisibleTo(schedule));

    window->model().edit([](auto& c) { c.schedule.startTime = "9:5"; });
    EXPECT_EQ(schedule->startTime()->time(), QTime(9, 5));
    EXPECT_EQ(stored().startTime, "9:5") << "the stored text stays until the picker is changed";

    window->model().edit([](auto& c) { c.schedule.startTime = "20:00"; });
    EXPECT_EQ(window->statusText(), "Shutdown time must be after start time. Go to Schedule.");
}

TEST_F(ConfigEditorWindowTest, TheSecurityFieldShowsTheStoredHashMasked) {
    const auto hash = *common::sha256Base64("open sesame");
    auto config = *library->configRead(F::kRocky, true);
    config.security.passwordHashed = ConfigText(hash);
    ASSERT_TRUE(library->saveConfig(config));

    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kRocky);
    auto* security = page<SecurityPage>(*window, "Security");
    ASSERT_NE(security, nullptr);
    EXPECT_EQ(security->password()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(security->password()->text().toStdString(), hash);
    EXPECT_FALSE(window->hasUnsavedChanges());
    window->model().edit([](auto& c) { c.security.clipboard = !c.security.clipboard; });
    window->model().edit([](auto& c) { c.security.clipboard = !c.security.clipboard; });
    EXPECT_FALSE(window->hasUnsavedChanges());

    security->password()->clear();
    QTest::keyClicks(security->password(), "x");
    EXPECT_TRUE(window->hasUnsavedChanges());
    security->password()->selectAll();
    QTest::keyClick(security->password(), Qt::Key_Backspace);
    window->save();
    settle();
    const auto saved = library->configRead(F::kRocky, true);
    EXPECT_FALSE(saved->security.passwordHashed.has_value()) << "an emptied field removes it";
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

// A macOS configuration loaded into an editor model, for the data pages.
std::unique_ptr<ConfigEditorModel> macOSModel() {
    ConfigEditorInputs inputs;
    inputs.name = "imported mac";
    auto model = std::make_unique<ConfigEditorModel>(inputs);
    auto config = VirtualMachineConfig::initDefault();
    config.general.name = "imported mac";
    config.general.os = OperatingSystem::macOS;
    config.general.distro = OperatingSystemDistro::macOS;
    model->load(config);
    return model;
}

TEST_F(ConfigEditorWindowTest, MacOSDataPagesWriteTheirRecords) {
    auto model = macOSModel();
    const auto original = model->config();

    InputDevicePage input(*model);
    EXPECT_EQ(input.keyboard()->currentText(), "Mac");
    EXPECT_EQ(input.mouse()->currentText(), "Mac");
    input.keyboard()->setCurrentIndex(1);
    emit input.keyboard()->activated(1);
    EXPECT_EQ(model->config().inputDevice.keyboard, InputDeviceType::usb);
    EXPECT_EQ(model->config().inputDevice.mouse, InputDeviceType::mac);

    RosettaPage rosetta(*model);
    EXPECT_FALSE(rosetta.shareName()->isEnabled());
    model->edit([](auto& c) { c.rosetta.enable = true; });
    rosetta.refresh();
    EXPECT_TRUE(rosetta.shareName()->isEnabled());
    rosetta.shareName()->clear();
    QTest::keyClicks(rosetta.shareName(), "ROSETTA");
    EXPECT_EQ(model->config().rosetta.name, "ROSETTA");

    model->edit([](auto& c) { c.provisioning.encryptedPassword = "stored"; });
    ProvisioningPage provisioning(*model);
    provisioning.show();
    EXPECT_FALSE(provisioning.fullName()->isVisible()) << "rows hidden while off";
    model->edit([](auto& c) { c.provisioning.enabled = true; });
    provisioning.refresh();
    EXPECT_TRUE(provisioning.fullName()->isVisible());
    EXPECT_TRUE(provisioning.keepHint()->isVisible());
    QTest::keyClicks(provisioning.password(), "p");
    provisioning.refresh();
    EXPECT_FALSE(provisioning.keepHint()->isVisible());
    EXPECT_EQ(model->credentials().provisioningPassword, "p");
    QTest::keyClick(provisioning.password(), Qt::Key_Backspace);
    provisioning.refresh();
    EXPECT_TRUE(provisioning.keepHint()->isVisible());
    EXPECT_EQ(provisioning.password()->echoMode(), QLineEdit::Password);
}

TEST_F(ConfigEditorWindowTest, APagesNoteIsShownWhole) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kUbuntu);
    ASSERT_NE(window, nullptr);
    window->show();
    window->model().edit([](auto& c) { c.general.os = OperatingSystem::macOS; });
    for (const char* title : {"Provisioning", "Input Devices", "Security", "Schedule", "SSH"}) {
        SCOPED_TRACE(title);
        window->model().select(title);
        QCoreApplication::processEvents();
        window->grab();
        ASSERT_NE(window->currentPage(), nullptr);
        int notes = 0;
        for (const auto* label : window->currentPage()->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(window) || !label->wordWrap() || label->text().isEmpty())
                continue;
            ++notes;
            // Every line of the note has room: no line is cut off at the bottom.
            EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                << label->text().toStdString();
        }
        EXPECT_GT(notes, 0);
    }
}

TEST_F(ConfigEditorWindowTest, TheRestoreImagePageTakesOwnFilesAndPresentCatalogImages) {
    auto model = macOSModel();
    const auto entries = MacOSIPSWEntry::catalog(bundles.path());
    ASSERT_FALSE(entries.empty());
    const auto images = bundles.path() / "images";
    std::filesystem::create_directories(images);
    const auto present = entries.size() - 1;
    { std::ofstream(images / entries[present].fileName) << "restore image"; }

    RestoreImagePage page(*model, ui->services, bundles.path());
    EXPECT_EQ(page.catalog()->currentIndex(), 0) << "– Select –";
    EXPECT_TRUE(page.findChildren<QPushButton*>("download").isEmpty());

    page.entryChosen(0);
    EXPECT_EQ(model->config().ipsw.path, "") << "an image not in the images folder is not taken";
    page.entryChosen(present);
    EXPECT_EQ(model->config().ipsw.path, (images / entries[present].fileName).string());
    EXPECT_EQ(model->config().general.distro, entries[present].distro);
    EXPECT_FALSE(model->config().ipsw.bookmark.has_value());

    const auto own = home() / "own.ipsw";
    { std::ofstream(own) << "own"; }
    page.fileChosen(own);
    EXPECT_EQ(model->config().ipsw.path, own.string());
    EXPECT_TRUE(model->config().ipsw.bookmark.has_value());
    EXPECT_EQ(page.catalog()->currentIndex(), 0);
    page.entryChosen(std::nullopt);
    EXPECT_EQ(model->config().ipsw.path, own.string()) << "an own file stays";
    page.fileChosen(std::nullopt);
    EXPECT_EQ(model->config().ipsw.path, "");
    EXPECT_FALSE(model->config().ipsw.bookmark.has_value());

    ValidationInput input{.config = model->config(),
                          .configType = ConfigType::virtualMachine,
                          .oldName = std::nullopt,
                          .oldDisks = {},
                          .machineNames = {},
                          .customNetworkNames = {},
                          .networkChecks = false,
                          .configRead = {}};
    EXPECT_EQ(validationMessage(input), "A restore image (IPSW) is required. Go to Restore Image.");
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

// A snapshot whose configuration does not read opens read-only and says why, in every form the
// file takes, instead of showing a configuration that is not the snapshot's.
TEST_F(ConfigEditorWindowTest, ASnapshotWhoseConfigurationDoesNotReadSaysWhy) {
    ASSERT_TRUE(addFedoraSnapshot());
    const auto shot = ui->stores.snapshotManager(library->openedTarget(F::kFedora))
                          ->bundleURLForSnapshot("before upgrade")
                          .value();
    ASSERT_TRUE(shot.has_value());
    const auto file = *shot / "config.json";
    for (const auto& [form, label] : badFileForms()) {
        if (!badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(file, form);
        nlohmann::json value = SnapshotConfigViewParam{"before upgrade", F::kFedora};
        ConfigEditorWindow* window = nullptr;
        answersWithoutHanging(file, [&] {
            window = open(ConfigEditorWindow::kSnapshotWindowId, value);
            return std::string();
        });
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(window->isReadOnly());
        EXPECT_FALSE(window->saveButton()->isEnabled());
        EXPECT_TRUE(window->statusButton()->isVisibleTo(window));
        const std::string tip = window->statusButton()->toolTip().toStdString();
        EXPECT_NE(tip.find("\"" + file.string() + "\""), std::string::npos) << tip;
        if (const auto reason = badFileFormReason(form)) {
            EXPECT_NE(tip.find(*reason), std::string::npos) << tip;
        }
        EXPECT_EQ(window->statusText().value_or(""), tip);
        window->close();
        settle();
    }
}

// A template whose list does not read opens with nothing to save over it.
TEST_F(ConfigEditorWindowTest, ATemplateWhoseListDoesNotReadOpensReadOnly) {
    auto templates = ui->stores.templateManager();
    ASSERT_TRUE(addBaseTemplate());
    const auto config = *templates->bundleURLForTemplate("Base").value() / "config.json";
    const auto before = readText(config);
    std::ofstream(templateListPath(*library->appURL()), std::ios::trunc) << "\x01not json {";
    templates->loadTemplates();

    auto* window = open(ConfigEditorWindow::kTemplateWindowId, "Base");
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isReadOnly());
    EXPECT_FALSE(window->saveButton()->isEnabled());
    window->save();
    EXPECT_EQ(readText(config), before);
}

TEST_F(ConfigEditorWindowTest, AMachineWithSavedStateOpensReadOnlyAndEditableOnceItIsGone) {
    const auto state = suspendStatePath(bundle(F::kSuse));
    { std::ofstream(state) << "saved state"; }
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kSuse);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isReadOnly());
    EXPECT_FALSE(window->detailArea()->isEnabled());
    EXPECT_FALSE(window->saveButton()->isEnabled());
    EXPECT_TRUE(window->pageList()->isEnabled());
    window->removeSelectedResource();
    window->save();
    EXPECT_TRUE(reports().empty());

    std::filesystem::remove(state);
    window->model().select("Security");
    EXPECT_FALSE(window->isReadOnly());
    EXPECT_TRUE(window->detailArea()->isEnabled());
}

TEST_F(ConfigEditorWindowTest, ATemplateIsSavedIntoItsBundleByItsName) {
    ASSERT_TRUE(addBaseTemplate());
    auto* window = open(ConfigEditorWindow::kTemplateWindowId, "Base");
    ASSERT_NE(window, nullptr);
    window->model().edit([](auto& c) { c.cpuMemory.cpuCount = 5; });
    window->save();
    settle();
    EXPECT_EQ(reports(), std::vector<std::string>{"report|Template Updated|false|"});
    const auto saved = ui->stores.templateManager()->templateConfig("Base").value();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->cpuMemory.cpuCount, 5);
    EXPECT_EQ(saved->general.name, F::kDebian) << "the template is found by the window's name";
}

// An editor opened on a template saves into that template only: while another operation holds
// it the save is refused at once with what holds it, and once another template bears its name
// (the first renamed, another made under the name) the save is refused and neither changes.
TEST_F(ConfigEditorWindowTest, ATemplateEditorSavesOnlyTheTemplateItWasOpenedOn) {
    ASSERT_TRUE(addBaseTemplate());
    auto templates = ui->stores.templateManager();
    const Template opened = *templates->namedTemplate("Base").value();
    auto* window = open(ConfigEditorWindow::kTemplateWindowId, "Base");
    ASSERT_NE(window, nullptr);
    window->model().edit([](auto& c) { c.cpuMemory.cpuCount = 5; });
    const auto cpus = [&](const std::string& name) {
        return TemplateManager(*library).templateConfig(name).value()->cpuMemory.cpuCount;
    };
    const int before = cpus("Base");
    {
        const MachineLease held =
            MachineLocks::acquireTemplate(opened.id, "Base", MachineLocks::kCreatingMachine);
        ASSERT_TRUE(held);
        window->save();
        settle();
        ASSERT_FALSE(reports().empty());
        EXPECT_EQ(reports().back(), "report|Template 'Base' is busy: creating machine|true|");
        EXPECT_EQ(cpus("Base"), before);
    }

    Template renamed = opened;
    renamed.name = "Base moved";
    ASSERT_TRUE(templates->updateTemplate(renamed).success);
    ASSERT_TRUE(addBaseTemplate());
    const std::size_t shown = alertMessages().size();
    window->save();
    settle();
    EXPECT_EQ(reports().back(), "report|Template 'Base' is no longer the one opened|true|");
    // One failure, one alert.
    const auto messages = alertMessages();
    EXPECT_EQ(std::vector<std::string>(messages.begin() + std::ptrdiff_t(shown), messages.end()),
              std::vector<std::string>{"Template 'Base' is no longer the one opened"});
    EXPECT_EQ(cpus("Base"), before);
    EXPECT_EQ(cpus("Base moved"), before);
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

TEST_F(ConfigEditorWindowTest, AConfirmedDiskRemovalDeletesTheImageOnlyWhenSaved) {
    auto config = *library->configRead(F::kSuse, true);
    Disk data = Disk::initDefault();
    data.name = "Disk Data";
    config.disks = {data};
    ASSERT_TRUE(library->saveConfig(config));
    const auto image = bundle(F::kSuse) / (data.id.toString() + ".img");
    { std::ofstream(image) << "the disk's content"; }

    for (bool saves : {false, true}) {
        auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kSuse);
        ASSERT_NE(window, nullptr);
        window->model().select("Disk Data");
        ui->services.confirmAnswers = {true};
        window->removeSelectedResource();
        EXPECT_TRUE(window->model().config().disks.empty());
        EXPECT_TRUE(std::filesystem::exists(image)) << "nothing is deleted before Save";
        if (saves) {
            window->save();
        } else {
            window->close();
        }
        settle();
        EXPECT_EQ(std::filesystem::exists(image), !saves);
    }
    EXPECT_TRUE(library->configRead(F::kSuse, true)->disks.empty());
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

TEST_F(ConfigEditorWindowTest, TheStatusPopoverShowsTheFirstFailureAndTheAddPopoverOffersTheDisplay) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, "");
    ASSERT_NE(window, nullptr);
    window->show();
    window->model().edit([](auto& c) { c.cpuMemory.memorySize = 0; });
    EXPECT_FALSE(window->saveButton()->isEnabled());
    window->showStatusPopover();
    ASSERT_NE(window->statusPopover(), nullptr);
    auto* label = window->statusPopover()->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), "Memory size must be greater than 0. Go to CPU & Memory.");
    EXPECT_GE(label->minimumWidth(), 200);
    window->model().edit([](auto& c) { c.cpuMemory.memorySize = 512; });
    EXPECT_EQ(label->text(), "You have unsaved changes.") << "the open popover follows";
    window->statusPopover()->close();

    const auto offered = [&] {
        QStringList texts;
        window->showAddPopover();
        for (auto* item : window->addPopover()->findChildren<PopoverMenuItemView*>()) {
            texts << item->text().trimmed();
        }
        window->addPopover()->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return texts;
    };
    EXPECT_FALSE(offered().contains("Display"));
    window->model().select("Display");
    window->removeSelectedResource();
    EXPECT_TRUE(offered().contains("Display"));

    window->openHelpForSelection();  // no main window: nothing happens
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

TEST_F(ConfigEditorWindowTest, TheOpticalAndBootImagePagesOpenFromThePageList) {
    auto* window = open(ConfigEditorWindow::kMachineWindowId, F::kUbuntu);
    ASSERT_NE(window, nullptr);
    window->show();
    ASSERT_FALSE(window->model().config().cds.empty());
    const std::string drive = window->model().config().cds.front().name.str();
    auto* cd = page<CDPage>(*window, drive);
    ASSERT_NE(cd, nullptr) << drive;
    ASSERT_NE(cd->imagePicker(), nullptr) << "the library has a bundles folder";
    QCoreApplication::processEvents();
    EXPECT_TRUE(cd->imagePicker()->isVisible());
    EXPECT_EQ(cd->imagePicker()->catalog()->itemText(0), "– Select –");
    emit cd->interfacePicker()->activated(0);
    EXPECT_EQ(window->model().config().cds.front().interface, CDInterface::virtio);

    auto* boot = page<LinuxBootImagePage>(*window, "Boot Image");
    ASSERT_NE(boot, nullptr);
    QTest::keyClicks(boot->bootArgumentsField(), "quiet");
    EXPECT_EQ(window->model().config().linuxBootImage.bootArguments.str(),
              window->model().originalConfig()->linuxBootImage.bootArguments.str() + "quiet");
    EXPECT_TRUE(window->saveButton()->isEnabled());
}

}  // namespace
}  // namespace brennix::test
