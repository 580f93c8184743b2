#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/Digest.h"
#include "core/BundleLayout.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/VirtualMachineConfig.h"
#include "platform/search/FileSearchIndex.h"
#include "support/BadFileForms.h"
#include "support/StateHandle.h"
#include "support/TestFiles.h"
#include "support/ui/ControlBarClicks.h"
#include "support/ui/ServeEvents.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WidgetInput.h"
#include "ui/checkpoints/view/LinkedCloneTopologyWindow.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/diskanalyzer/model/DiskAnalyzerViewModel.h"
#include "ui/diskanalyzer/view/DiskAnalyzerRows.h"
#include "ui/diskanalyzer/view/DiskAnalyzerView.h"
#include "ui/main/model/MainWindowModel.h"
#include "ui/main/view/MainWindow.h"
#include "ui/networks/view/NetworkTopologyCanvas.h"
#include "ui/networks/view/NetworkTopologyItems.h"
#include "ui/networks/view/NetworkTopologyView.h"
#include "ui/quickviews/view/VMSwitcherPanel.h"

namespace brennix::test {
namespace {

// A machine as its bundle on disk has it, read by the test itself.
struct DiskMachine {
    std::string name;
    std::filesystem::path configFile;
    bool favorite = false;
    bool headless = false;
    std::optional<std::string> tagColor;
};

// Every bundle in `folder` with the configuration its "config.json" holds now.
std::vector<DiskMachine> machinesOnDisk(const std::filesystem::path& folder) {
    std::vector<DiskMachine> machines;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_directory() || entry.path().extension() != ".zelk") continue;
        DiskMachine machine;
        machine.name = entry.path().stem().string();
        machine.configFile = entry.path() / "config.json";
        const auto config = VirtualMachineConfig::fromJSONText(readText(machine.configFile));
        machine.favorite = config.favorite;
        machine.headless = config.general.headless;
        if (config.tagColor) machine.tagColor = std::string(*config.tagColor);
        machines.push_back(std::move(machine));
    }
    std::sort(machines.begin(), machines.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return machines;
}

// Every text a person can read in `widget`: its tooltip, and the texts and tooltips of the
// labels and buttons in it.
std::string readableText(const QWidget& widget) {
    std::string text = widget.toolTip().toStdString();
    for (const auto* label : widget.findChildren<QLabel*>()) {
        text += "\n" + label->text().toStdString() + "\n" + label->toolTip().toStdString();
    }
    for (const auto* button : widget.findChildren<QAbstractButton*>()) {
        text += "\n" + button->text().toStdString() + "\n" + button->toolTip().toStdString();
    }
    return text;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// What a view shows: the machines it lists, each with the text a person can read of it.
using Shown = std::map<std::string, std::string>;

// The machines every view lists over the fixture's bundles, each run in a window, while one of
// them has a configuration that does not read.
class UnreadableConfigViewsTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        library->setMachineBuilder([this](BrennixManager&, const std::string& name,
                                          const VirtualMachineConfig&, OperationSource) {
            auto handle = std::make_shared<StateHandle>(MachineState::running);
            handles[name] = handle;
            return handle;
        });
        ui = std::make_unique<TestUiContext>(*library, router);
        ui->settings.set(SettingsKeys::spotlightIndex, true);
        registerDiskAnalyzerWindow(router, ui->context);
        registerNetworkTopologyWindow(router, ui->context);
        registerLinkedCloneTopologyWindow(router, ui->context);
        switcher = std::make_unique<VMSwitcherPanel>(*library, [](const std::string&) {});
        SwitcherPanelHook::install(switcher.get());
    }

    void TearDown() override {
        SwitcherPanelHook::install(nullptr);
        switcher.reset();
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    MainWindow& mainWindow() {
        if (window == nullptr) window = openMainWindow(router, *ui);
        EXPECT_NE(window, nullptr);
        return *window;
    }

    // Clicks the title of the menu `title` on the main window's bar and then its entry `id`.
    void chooseMenuEntry(const QString& title, const QString& id) {
        QAction* entry = openMenuEntry(mainWindow(), title, id);
        ASSERT_NE(entry, nullptr) << title.toStdString() << " / " << id.toStdString();
        entry->trigger();
        QCoreApplication::processEvents();
    }

    // Chooses Tools > `entry` and answers the window `id` it opened (a failure when none).
    template <class View>
    View* openFromTools(const QString& entry, const std::string& id) {
        chooseMenuEntry("Tools", entry);
        const auto windows = router.windows(id);
        auto* view = windows.empty() ? nullptr : dynamic_cast<View*>(windows.back());
        if (view == nullptr) ADD_FAILURE() << id << " did not open";
        return view;
    }

    Shown mainWindowRows() {
        Shown shown;
        for (const auto& name : mainWindow().itemView().keys()) {
            if (QWidget* row = mainWindow().itemView().rowWidget(name)) {
                shown[name] = readableText(*row);
            }
        }
        return shown;
    }

    // Tools > Disk Space Analyzer: the machines' rows.
    Shown diskAnalyzer() {
        auto* view = openFromTools<DiskAnalyzerView>("diskAnalyzer", "disk-analyzer");
        if (view == nullptr) return {};
        EXPECT_TRUE(serveMainQueueUntil(mainQueue, [&] {
            return view->viewModel().loadCount() >= 1 && !view->viewModel().isLoading();
        })) << "the disk analyzer's scan did not end";
        Shown shown;
        for (const auto& machine : machines) {
            if (auto* row = dynamic_cast<DiskAnalyzerItemRow*>(view->itemRowNamed(machine.name))) {
                shown[machine.name] = readableText(*row);
            }
        }
        view->close();
        return shown;
    }

    // The Favourites filter of the main window's control bar.
    Shown favorites() {
        ControlBar* bar = mainWindow().controlBar();
        clickWidget(bar->filterButton(FilterType::favorites));
        Shown shown = mainWindowRows();
        clickWidget(bar->filterButton(FilterType::all));
        return shown;
    }

    // The tag-colour filter of the main window's control bar, set to `color`.
    Shown tagColor(const std::string& color) {
        ControlBarClicks clicks(*mainWindow().controlBar());
        clicks.chooseTagColor(QString::fromStdString(color));
        Shown shown = mainWindowRows();
        clicks.clearTagColor();
        return shown;
    }

    // The main window's search field, with `text` typed into it.
    Shown searchFor(const std::string& text) {
        ControlBarClicks clicks(*mainWindow().controlBar());
        clicks.clickSearch();
        mainWindow().model().searchTimer().setInterval(10);
        QTest::keyClicks(mainWindow().searchField(), QString::fromStdString(text));
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return mainWindow().model().searchText() == QString::fromStdString(text);
        })) << "the search for \"" << text << "\" was not run";
        Shown shown = mainWindowRows();
        clicks.clickSearch();
        return shown;
    }

    // Tools > Rebuild Search Index, then the entries the desktop's search finds: each
    // entry's title, with its description and text.
    Shown searchIndex() {
        const FileSearchIndex index(FileSearchIndex::defaultFolder());
        std::filesystem::remove_all(index.folder());
        chooseMenuEntry("Tools", "spotlightReindex");
        const auto allIndexed = [&] {
            return std::all_of(machines.begin(), machines.end(), [&](const DiskMachine& m) {
                return index.item(common::md5Hex(m.name)).has_value();
            });
        };
        EXPECT_TRUE(serveMainQueueUntil(mainQueue, allIndexed, std::chrono::seconds(10)))
            << "the search index was not written for every machine in the bundles folder";
        Shown shown;
        for (const auto& machine : machines) {
            if (const auto item = index.item(common::md5Hex(machine.name))) {
                shown[item->title] = item->contentDescription + "\n" + item->textContent;
            }
        }
        return shown;
    }

    // Tools > Network Topology: the machines' cards of the diagram.
    Shown networkTopology() {
        auto* view = openFromTools<NetworkTopologyView>("networkTopology", "network-topology");
        if (view == nullptr) return {};
        Shown shown;
        for (const auto& vm : view->data().vms) {
            if (const VMNodeItem* item = view->canvas().vmItem(vm.name)) {
                shown[vm.name] = item->toolTip().toStdString();
            }
        }
        view->close();
        return shown;
    }

    // Tools > Linked Clone Topology: the machines of the family tree, and those the note above
    // it names (a line each, beginning with the machine's name).
    Shown linkedCloneTopology() {
        auto* view =
            openFromTools<LinkedCloneTopologyWindow>("linkedCloneTopology", "linkedclone-topology");
        if (view == nullptr) return {};
        Shown shown;
        for (const auto& node : view->data().nodes) shown[node.name] = node.name;
        const QLabel& note = view->unreadableNote();
        for (const QString& line : note.text().split('\n')) {
            for (const auto& machine : machines) {
                const QString named = QString::fromStdString(machine.name + ": ");
                if (note.isVisibleTo(view) && line.contains(named)) {
                    shown[machine.name] += line.toStdString();
                }
            }
        }
        view->close();
        return shown;
    }

    // Help > VM Switcher: the running machines' cards.
    Shown runningSwitcher() {
        chooseMenuEntry("Help", "vmSwitcher");
        Shown shown;
        if (VMSwitcherWindow* panel = switcher->window(); panel != nullptr) {
            for (const auto* card : panel->cards()) shown[card->item().name] = readableText(*card);
        }
        switcher->hide();
        return shown;
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
    MainWindow* window = nullptr;
    std::unique_ptr<VMSwitcherPanel> switcher;
    std::map<std::string, std::shared_ptr<StateHandle>> handles;
    // The machines found in the bundles folder before any was made unreadable.
    std::vector<DiskMachine> machines;
};

// Every view that lists machines lists the one whose configuration does not read, says so and
// names its file, and still lists every other machine it lists when all read.
TEST_F(UnreadableConfigViewsTest, EveryListOfMachinesNamesTheOneThatDoesNotReadAndWhy) {
    machines = machinesOnDisk(bundles.path());
    ASSERT_GE(machines.size(), 3u);
    library->loadItems();
    for (const auto& machine : machines) {
        ASSERT_NE(library->makeVirtualMachineManager(machine.name, OperationSource::ui), nullptr)
            << machine.name;
    }
    // The machine made unreadable: the first shown in a window.
    const auto broken = std::find_if(machines.begin(), machines.end(),
                                     [](const DiskMachine& m) { return !m.headless; });
    ASSERT_NE(broken, machines.end());
    const std::string searched = lowered(broken->name.substr(0, 4));
    // A colour another machine is tagged with, and the broken one is not.
    const auto tagged = std::find_if(machines.begin(), machines.end(), [&](const DiskMachine& m) {
        return m.tagColor && m.tagColor != broken->tagColor;
    });
    ASSERT_NE(tagged, machines.end());
    const std::string color = *tagged->tagColor;

    struct ViewCase {
        const char* view;
        std::function<Shown()> open;
        // Whether the view lists the machine while its configuration reads.
        std::function<bool(const DiskMachine&)> lists;
    };
    const auto every = [](const DiskMachine&) { return true; };
    const std::vector<ViewCase> views{
        {"disk analyzer", [this] { return diskAnalyzer(); }, every},
        {"favourites", [this] { return favorites(); },
         [](const DiskMachine& m) { return m.favorite; }},
        {"tag colour filter", [&] { return tagColor(color); },
         [&](const DiskMachine& m) { return m.tagColor == color; }},
        {"search field", [&] { return searchFor(searched); },
         [&](const DiskMachine& m) { return lowered(m.name).find(searched) != std::string::npos; }},
        {"search index", [this] { return searchIndex(); }, every},
        {"network topology", [this] { return networkTopology(); }, every},
        // Only machines in a linked-clone relation: none of the others.
        {"linked-clone topology", [this] { return linkedCloneTopology(); },
         [](const DiskMachine&) { return false; }},
        {"running-machine switcher", [this] { return runningSwitcher(); },
         [](const DiskMachine& m) { return !m.headless; }},
    };

    for (const auto& [form, label] : badFileForms()) {
        // A missing file is answered from the cache of the running machine's configuration.
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(broken->configFile, form);
        // The bundles folder is listed afresh, as when it changes on disk.
        library->loadItems();
        for (const ViewCase& view : views) {
            SCOPED_TRACE(view.view);
            Shown shown;
            answersWithoutHanging(broken->configFile, [&] {
                shown = view.open();
                return std::string();
            });
            const auto found = shown.find(broken->name);
            if (found == shown.end()) {
                ADD_FAILURE() << broken->name << " is left out without a word";
            } else {
                EXPECT_NE(found->second.find("Configuration cannot be read"), std::string::npos)
                    << found->second;
                EXPECT_NE(found->second.find(broken->configFile.string()), std::string::npos)
                    << found->second;
            }
            for (const auto& machine : machines) {
                if (&machine == &*broken || !view.lists(machine)) continue;
                EXPECT_TRUE(shown.contains(machine.name)) << machine.name << " is not listed";
            }
        }
        std::error_code ignored;
        std::filesystem::permissions(broken->configFile, std::filesystem::perms::owner_all,
                                     ignored);
        std::filesystem::remove_all(broken->configFile);
    }
}

// The main window over a settings file that does not read, which names the bundles folder: the
// machines on disk cannot be listed, and the window says why instead of showing no machines.
class UnreadableSettingsMainWindowTest : public UiLibraryTest {
protected:
    void TearDown() override {
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // The texts of the main window's empty state shown now; empty when none is shown.
    static std::string shownEmptyState(const MainWindow& window) {
        std::string shown;
        for (const auto* state : window.findChildren<EmptyStateView*>()) {
            if (state->isVisible()) shown += readableText(*state);
        }
        return shown;
    }

    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

TEST_F(UnreadableSettingsMainWindowTest, TheMachineListSaysWhyTheSettingsDoNotRead) {
    const std::filesystem::path settings = UserDefaultManager::shared().path();
    const std::string stored = readText(settings);
    for (const auto& [form, label] : displayBadFileForms()) {
        if (form == BadFileForm::missing || !badFileFormPossible(form)) continue;
        SCOPED_TRACE(label);
        placeBadFileForm(settings, form);
        library = std::make_unique<BrennixManager>();
        ui = std::make_unique<TestUiContext>(*library, router);
        MainWindow* window = openMainWindow(router, *ui);
        ASSERT_NE(window, nullptr);
        QCoreApplication::processEvents();
        const std::string shown = shownEmptyState(*window);
        EXPECT_NE(shown.find("Virtual Machines Cannot Be Listed"), std::string::npos) << shown;
        EXPECT_NE(shown.find("settings.json"), std::string::npos) << shown;
        if (const auto reason = badFileFormReason(form)) {
            EXPECT_NE(shown.find(*reason), std::string::npos) << shown;
        }
        EXPECT_EQ(shown.find("No Virtual Machines"), std::string::npos) << shown;
        deleteUiTopLevelWindows();
        QCoreApplication::processEvents();
        ui.reset();
        library.reset();
        std::error_code ignored;
        std::filesystem::remove_all(settings, ignored);
        writeText(settings, stored);
    }
}

// A settings file that reads but names the bundles folder by something that is no absolute path:
// the window says why the machines cannot be listed, and the setting stays as it was written.
TEST_F(UnreadableSettingsMainWindowTest, TheMachineListSaysWhyTheFolderSettingCannotBeUsed) {
    const std::filesystem::path settings = UserDefaultManager::shared().path();
    const std::string stored = readText(settings);
    for (const nlohmann::json& value : {nlohmann::json("bundles"), nlohmann::json(42)}) {
        SCOPED_TRACE(value.dump());
        nlohmann::json changed = nlohmann::json::parse(stored);
        changed[std::string(BrennixManager::kBundlesFolderKey)] = value;
        writeText(settings, changed.dump(2));
        const std::string written = readText(settings);
        library = std::make_unique<BrennixManager>();
        ui = std::make_unique<TestUiContext>(*library, router);
        MainWindow* window = openMainWindow(router, *ui);
        ASSERT_NE(window, nullptr);
        QCoreApplication::processEvents();
        const std::string shown = shownEmptyState(*window);
        EXPECT_NE(shown.find("Virtual Machines Cannot Be Listed"), std::string::npos) << shown;
        EXPECT_NE(shown.find("settings.json"), std::string::npos) << shown;
        EXPECT_NE(shown.find("bundlesFolder"), std::string::npos) << shown;
        EXPECT_EQ(readText(settings), written);
        deleteUiTopLevelWindows();
        QCoreApplication::processEvents();
        ui.reset();
        library.reset();
        writeText(settings, stored);
    }
}

}  // namespace
}  // namespace brennix::test
