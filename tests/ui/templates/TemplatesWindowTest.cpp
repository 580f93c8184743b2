/*
 * Drives the templates window as a user would, through clicks, menus, sheets, settings and posted
 * events, over the four templates of the fixture's library. The router opens the window, and a
 * test context supplies its services, including prepared answers to confirmations. Results are
 * checked twice where it matters: in what the window shows, and in what a newly made
 * TemplateManager reads from the library. Much of the work finishes later, so tests let Qt process
 * its events, run the pending main queue or serve both until a condition holds before they look.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

#include "core/AppEvent.h"
#include "core/BundleLayout.h"
#include "core/EventBus.h"
#include "core/MachineLocks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/TemplateManager.h"
#include "support/TestFiles.h"
#include "support/ui/ServeEvents.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "support/ui/WidgetInput.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SmallViews.h"
#include "ui/main/view/GroupViews.h"
#include "ui/quickviews/view/VMConfigQuickView.h"
#include "ui/sheets/view/MachineFromTemplateSheet.h"
#include "ui/sheets/view/TemplateSheet.h"
#include "ui/templates/view/TemplateItemViews.h"
#include "ui/templates/view/TemplatesWindow.h"

namespace brennix::test {
namespace {

using F = UiLibraryFixture;
using Names = std::vector<std::string>;
using I = TemplateToolbarItem;

// Texts of a menu's entries, separators left out; none when the bar has no such menu.
std::optional<std::vector<QString>> menuTexts(QMainWindow& window, const QString& title) {
    for (QAction* menu : window.menuBar()->actions()) {
        // A plain action with the same text is passed over. A menu that exists but has no entries
        // gives an empty list, which differs from the nullopt for no menu.
        if (menu->text() != title || menu->menu() == nullptr) continue;
        std::vector<QString> texts;
        for (QAction* item : menu->menu()->actions()) {
            if (!item->isSeparator()) texts.push_back(item->text());
        }
        return texts;
    }
    return std::nullopt;
}

// The context menu's entries, "-" for a separator.
std::vector<QString> entries(QMenu& menu) {
    std::vector<QString> texts;
    for (QAction* item : menu.actions()) {
        // Separators are kept here because the expected lists also fix where the entries are
        // divided.
        texts.push_back(item->isSeparator() ? QString("-") : item->text());
    }
    return texts;
}

// The window opened through the router over the fixture's four templates of Ubuntu Desktop.
class TemplatesWindowTest : public UiLibraryTest {
protected:
    // The window is not opened here: each test first writes the settings or files that the opening
    // should meet. Registering the template windows is what lets open() find "templates-view".
    void SetUp() override {
        UiLibraryTest::SetUp();
        F::writeTemplates(*library, F::kUbuntu);
        ui = std::make_unique<TestUiContext>(*library, router);
        // The hooks hold a pointer to the services inside ui, so TearDown has to clear them before
        // ui goes.
        TopMenuManager::shared().setAppHooks({&ui->services, ui->context.features, {}});
        registerTemplateWindows(router, ui->context);
    }

    // The order matters: windows use the context, and the menu hooks point into it, so both go
    // before ui, and ui goes before the library it was built on.
    void TearDown() override {
        deleteUiTopLevelWindows();
        TopMenuManager::shared().setAppHooks({});
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // The cast gives null when the router returns no window or one of another type, so tests
    // assert the result before using it.
    TemplatesWindow* open() {
        return dynamic_cast<TemplatesWindow*>(router.open("templates-view", "templates"));
    }

    // Clicks the middle of the row or card and then lets Qt deliver what the click queued, so the
    // caller can check the selection at once. A missing row ends this helper only, not the calling
    // test.
    void click(TemplatesWindow& window, const std::string& name) {
        QWidget* row = window.itemView().rowWidget(name);
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, row->height() / 2));
        QCoreApplication::processEvents();
    }

    // Serves the main queue and Qt until the window holds the map of its `loads`th pass: `count`
    // extras, Desktop's with `desktopCpu` (a map of an earlier pass is still held while a pass
    // runs, so a value changed in between tells the two apart), or time is up.
    void waitForExtras(TemplatesWindow& window, std::size_t count, int loads,
                       const std::string& desktopCpu) {
        // All conditions must hold in the same look at the map, and find is used because "Desktop"
        // may not be there yet. A timeout is recorded as a failure but the test goes on.
        EXPECT_TRUE(serve([&] {
            const auto& extras = window.allTemplateExtras();
            const auto desktop = extras.find("Desktop");
            return extras.size() == count && window.extrasLoads() == loads &&
                   desktop != extras.end() && desktop->second.cpu == desktopCpu;
        })) << "the window never held " << count << " extras with Desktop's " << desktopCpu
            << " after " << loads << " loads";
    }

    // Returns false when the condition was not met in time; nodiscard keeps a test from
    // overlooking that.
    [[nodiscard]] bool serve(const std::function<bool()>& done) {
        return serveMainQueueUntil(mainQueue, done);
    }

    // Matches a part of the message, so the wording around it is free. Alerts add up over the
    // whole test: a message told once in each of two loads counts 2.
    std::size_t toldCount(const std::string& message) {
        std::size_t count = 0;
        for (const auto& text : alertMessages()) {
            if (text.find(message) != std::string::npos) ++count;
        }
        return count;
    }

    // Declared before ui, which is built on it, so the router is destroyed after the context.
    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

// A template list that does not read is not shown as "No Templates": the window says why,
// naming the file, and the file stays as it is.
TEST_F(TemplatesWindowTest, AListThatDoesNotReadIsSaidNotShownEmpty) {
    const auto list = templateListPath(bundles.path());
    // The text has no closing brace and cannot be parsed. It is written before the window opens,
    // so the first read already fails.
    writeText(list, "{ not a list");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    std::vector<QString> texts;
    for (QLabel* label : window->findChildren<QLabel*>()) texts.push_back(label->text());
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "The List Cannot Be Read"), 1);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "No Templates"), 0);
    // The path only has to occur within one label, whatever text surrounds it.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [&](const QString& text) {
                                return text.contains(QString::fromStdString(list.string()));
                            }),
              1)
        << texts.size() << " labels";
    // The file is compared with what was written, so a window that replaced the unreadable list
    // with an empty one would fail here.
    EXPECT_EQ(readText(list), "{ not a list");
}

TEST_F(TemplatesWindowTest, OneWindowListsTheTemplatesWithFavouritesAndTagsFirst) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Opening the same window again hands back the existing one instead of a second.
    EXPECT_EQ(open(), window);
    EXPECT_EQ(window->windowTitle(), "Templates");
    EXPECT_EQ(window->minimumSize(), QSize(600, 600));
    EXPECT_EQ(window->shownNames(), (Names{"Web server", "Desktop", "database", "build box"}));
    // The cast also checks the presentation: a list is made of TemplateRow widgets, a grid of
    // TemplateCard ones.
    auto* row = dynamic_cast<TemplateRow*>(window->itemView().rowWidget("Web server"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->nameLabel()->toolTip(), "Notes of Web server");
    EXPECT_EQ(row->star()->toolTip(), "Remove from Favorites");
    EXPECT_EQ(row->createButton()->toolTip(), "Create Virtual Machine from Template");
    EXPECT_FALSE(row->dateLabel()->text().isEmpty());
    EXPECT_EQ(window->iconName(*window->model().templateNamed("Web server")), "ubuntu");

    // The star of a template that is not a favourite is invisible but works.
    auto* other = dynamic_cast<TemplateRow*>(window->itemView().rowWidget("build box"));
    ASSERT_NE(other, nullptr);
    other->star()->click();
    QCoreApplication::processEvents();
    // A newly made manager reads the library itself, so this proves the star was stored and not
    // just redrawn.
    EXPECT_TRUE(TemplateManager(*library).favoriteTemplates().value().size() == 3u);
    // "build box" is now a favourite without a tag: it goes behind "Web server", whose tag puts it
    // first, and ahead of "Desktop" by name.
    EXPECT_EQ(window->shownNames(), (Names{"Web server", "build box", "Desktop", "database"}));
}

TEST_F(TemplatesWindowTest, ToolbarAndMenuFollowTheSelection) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // With nothing selected only help remains, and the menu bar has no "Templates" menu at all.
    EXPECT_EQ(window->toolbarIds(), (std::vector<I>{I::help}));
    EXPECT_EQ(menuTexts(*window, "Templates"), std::nullopt);

    click(*window, "database");
    EXPECT_EQ(window->model().selectedItem(), "database");
    EXPECT_EQ(window->toolbarIds(), (std::vector<I>{I::favorite, I::tagColor, I::quickInfo,
                                                   I::configuration, I::edit, I::remove,
                                                   I::help}));
    EXPECT_EQ(menuTexts(*window, "Templates"),
              (std::vector<QString>{"Edit", "Delete", "Create Virtual Machine", "Configuration"}));
    EXPECT_EQ(window->toolbarButton(I::remove)->toolTip(), "Delete the selected template");

    // The open window has to react to the settings directly: the favourite and tag buttons leave
    // the toolbar while the selection stays.
    ui->settings.set(SettingsKeys::favorites, false);
    ui->settings.set(SettingsKeys::tagColors, false);
    EXPECT_EQ(window->toolbarIds(), (std::vector<I>{I::quickInfo, I::configuration, I::edit,
                                                   I::remove, I::help}));

    // Delete from the toolbar, confirmed: the row and the selection go.
    ui->services.confirmAnswers = {true};
    window->toolbarButton(I::remove)->click();
    QCoreApplication::processEvents();
    // Both "first" switches are off by now, so the remaining three stand in plain name order,
    // ignoring case.
    EXPECT_EQ(window->shownNames(), (Names{"build box", "Desktop", "Web server"}));
    EXPECT_EQ(window->toolbarIds(), (std::vector<I>{I::help}));
}

TEST_F(TemplatesWindowTest, ContextMenuEntriesFollowTheSettings) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    struct Case {
        bool tags;
        bool groups;
        std::vector<QString> expected;
    };
    const std::vector<Case> cases = {
        {false,
         false,
         {"Edit", "Delete", "Clone", "-", "Create Virtual Machine", "-", "Show in Folder", "-",
          "Configuration"}},
        {false,
         true,
         {"Edit", "Delete", "Clone", "-", "Create Virtual Machine", "-", "Show in Folder",
          "Assign Group...", "-", "Configuration"}},
        {true,
         true,
         {"Edit", "Delete", "Clone", "-", "Create Virtual Machine", "-", "Show in Folder", "-",
          "Tag Colors", "Assign Group...", "-", "Configuration"}},
    };
    for (const auto& c : cases) {
        // The trace shows the two switches as digits: "01" is tags off and groups on.
        SCOPED_TRACE(std::to_string(c.tags) + std::to_string(c.groups));
        ui->settings.set(SettingsKeys::tagColors, c.tags);
        ui->settings.set(SettingsKeys::groups, c.groups);
        // The test owns the menu and deletes it at the end of each round, so menus do not pile up
        // on the window.
        std::unique_ptr<QMenu> menu(window->makeContextMenu("Desktop", window));
        EXPECT_EQ(entries(*menu), c.expected);
    }
    // An entry selects its template first.
    std::unique_ptr<QMenu> menu(window->makeContextMenu("Desktop", window));
    ui->services.confirmAnswers = {false};
    // Entry 1 is "Delete". The question is answered with no, so all four templates stay, but
    // "Desktop" is already selected.
    menu->actions()[1]->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->model().selectedItem(), "Desktop");
    EXPECT_EQ(window->shownNames().size(), 4u);
}

TEST_F(TemplatesWindowTest, GridWithGroupsAndEmptyStates) {
    // Groups and grid are set before the window opens, so this covers the presentation it starts
    // with, not a later switch.
    ui->settings.set(SettingsKeys::groups, true);
    ui->settings.setPresentation(ListWindow::templates, ViewType::grid);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->itemView().presentation(), ViewType::grid);
    const auto& sections = window->itemView().sections();
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].name, "Zeta");
    EXPECT_EQ(sections[1].name, "alpha");
    EXPECT_EQ(sections[2].name, "Default");
    EXPECT_NE(dynamic_cast<TemplateCard*>(window->itemView().rowWidget("database")), nullptr);
    // The named groups' headers can be renamed; Default's cannot.
    EXPECT_EQ(window->findChildren<IconButtonView*>("renameGroup").size(), 2);

    const auto emptyTitle = [&] {
        for (auto* label : window->itemView().findChildren<QLabel*>()) {
            // isVisibleTo asks whether the label would show along with the window, so a title that
            // exists but is hidden is not picked up, and the window need not be on screen.
            if (label->isVisibleTo(window) &&
                (label->text() == "No Results" || label->text() == "No Templates")) {
                return label->text();
            }
        }
        return QString();
    };
    // No template has been used yet, so the recents filter leaves nothing. A filter that hides
    // everything reads "No Results"; "No Templates" is kept for a store that is really empty.
    ui->settings.setFilter(ListWindow::templates, FilterType::recents);
    EXPECT_TRUE(window->itemView().isShowingEmptyState());
    EXPECT_EQ(emptyTitle(), "No Results");
    ui->settings.setFilter(ListWindow::templates, FilterType::all);
    // Deleting through the window's own store needs no refresh event; the view has to follow each
    // deletion.
    TemplateManager& store = window->model().store();
    for (const auto& record : store.templates().value()) ASSERT_TRUE(store.deleteTemplate(record).success);
    EXPECT_TRUE(window->itemView().isShowingEmptyState());
    EXPECT_EQ(emptyTitle(), "No Templates");
}

TEST_F(TemplatesWindowTest, GroupPickerAssignsAndRemovesAndRenameMerges) {
    ui->settings.set(SettingsKeys::groups, true);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    TemplateManager& store = window->model().store();
    // Opens the picker anew for each step and finds the view inside the popover, so no step works
    // on a view left from the one before.
    const auto picker = [&](const std::string& name) {
        window->showGroupPicker(name);
        EXPECT_NE(window->itemPopover(), nullptr);
        return window->itemPopover()->findChild<GroupAssignView*>();
    };

    // An existing group, from its row.
    auto* view = picker("build box");
    ASSERT_NE(view, nullptr);
    // "build box" is in no group, so there is nothing to remove it from and the button is not
    // made.
    EXPECT_EQ(view->removeButton(), nullptr);
    ASSERT_EQ(view->groupButtons().size(), 2u);
    // The second of the two group buttons is "alpha", as the stored group confirms.
    view->groupButtons()[1]->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(store.groupOfTemplate("build box").value(), "alpha");

    // A new one, trimmed; blanks alone cannot be added.
    view = picker("Desktop");
    ASSERT_NE(view, nullptr);
    view->nameField()->setText(" \t ");
    EXPECT_FALSE(view->addButton()->isEnabled());
    view->nameField()->setText("  Lab\t");
    view->addButton()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(store.groupOfTemplate("Desktop").value(), "Lab");
    // "Lab" takes the first place because 'L' comes before 'Z', and both before the lower case
    // 'a'.
    EXPECT_EQ(window->itemView().sections()[0].name, "Lab");

    // Out of its group again.
    view = picker("Desktop");
    ASSERT_NE(view, nullptr);
    ASSERT_NE(view->removeButton(), nullptr);
    view->removeButton()->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(store.groupOfTemplate("Desktop").value(), std::nullopt);

    // Rename: refused for blanks and the same name; onto an existing group it merges.
    auto* header = window->findChildren<IconButtonView*>("renameGroup").front();
    window->showGroupRenamePopover(*header, "alpha");
    auto* rename = window->itemPopover()->findChild<GroupRenameView*>();
    ASSERT_NE(rename, nullptr);
    // " alpha " is refused too: the text is trimmed before it is compared with the present name.
    for (const QString text : {"", "   ", " alpha "}) {
        rename->nameField()->setText(text);
        EXPECT_FALSE(rename->renameButton()->isEnabled()) << text.toStdString();
    }
    rename->nameField()->setText("Zeta");
    rename->renameButton()->click();
    QCoreApplication::processEvents();
    // "alpha" has no members left after the merge, so its name disappears from the store.
    EXPECT_EQ(store.groupNames().value(), (Names{"Zeta"}));
    // The merged section is sorted like any other: the favourite "Web server", then the tagged
    // "database", then "build box".
    EXPECT_EQ(window->itemView().sections()[0].keys,
              (Names{"Web server", "database", "build box"}));
}

TEST_F(TemplatesWindowTest, AGroupIsRenamedFromItsHeaderByReturnOrTheRenameButton) {
    ui->settings.set(SettingsKeys::groups, true);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Each row gives the way to confirm, the old name, the new name and one member. The lambda
    // reads that member's group from the store, so the rename is checked there and not only in the
    // header.
    expectGroupRenames(window->itemView(),
                       {{ConfirmBy::returnKey, "alpha", "beta", "database"},
                        {ConfirmBy::button, "Zeta", "Eta", "Web server"}},
                       [window](const std::string& member) {
                           return window->model().store().groupOfTemplate(member).value();
                       });
}

// A group's rename changes each of its templates: while one of them is busy the rename is
// refused at once, naming it, and no template leaves the group.
TEST_F(TemplatesWindowTest, RenamingAGroupWithABusyTemplateIsRefusedNamingIt) {
    ui->settings.set(SettingsKeys::groups, true);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    TemplateManager& store = window->model().store();
    // "alpha" now has two members, the free "database" and "Desktop", so a rename that stopped
    // halfway would show as a difference.
    store.setGroup("Desktop", "alpha");
    // Each stored template's group, by its name.
    const auto groups = [&] {
        std::map<std::string, std::optional<std::string>> stored;
        // Reads through a new manager each time, so the comparison is between stored states and
        // not the window's copy.
        for (const auto& record : TemplateManager(*library).templates().value()) {
            stored[record.name] = record.group;
        }
        return stored;
    };
    const auto before = groups();
    const auto desktop = store.namedTemplate("Desktop").value().value();
    const std::string busy = "Template 'Desktop' is busy: cloning";
    {
        // The lease makes "Desktop" busy until the end of this block; leaving the block is what
        // frees it for the rename below.
        const MachineLease held =
            MachineLocks::acquireTemplate(desktop.id, desktop.name, MachineLocks::kCloning);
        ASSERT_TRUE(held);
        auto* header = window->findChildren<IconButtonView*>("renameGroup").back();
        window->showGroupRenamePopover(*header, "alpha");
        auto* rename = window->itemPopover()->findChild<GroupRenameView*>();
        ASSERT_NE(rename, nullptr);
        rename->nameField()->setText("beta");
        rename->renameButton()->click();
        QCoreApplication::processEvents();
        EXPECT_EQ(toldCount(busy), 1u) << "the refusal was not told";
        // Equal maps mean nothing was half done: "database" was free but must not have moved
        // either.
        EXPECT_EQ(groups(), before);
        EXPECT_EQ(store.groupNames().value(), (Names{"Zeta", "alpha"}));
    }
    // Once it is free the whole group moves.
    store.renameGroup("alpha", "beta");
    EXPECT_EQ(TemplateManager(*library).groupOfTemplate("Desktop").value(), "beta");
    EXPECT_EQ(TemplateManager(*library).groupOfTemplate("database").value(), "beta");
}

TEST_F(TemplatesWindowTest, ExtrasCoverEveryTemplateAndReloadOnlyWhileShown) {
    // One template's configuration cannot be read: it gets no entry and is told once a load.
    const auto broken =
        TemplateManager(*library).bundleURLForTemplate("build box").value().value();
    // The temporary stream closes at the end of the statement, so the broken text is on disk
    // before the window opens.
    std::ofstream(broken / "config.json") << "{ not json";
    ui->settings.setFilter(ListWindow::templates, FilterType::favorites);
    ui->settings.set(SettingsKeys::templateShowExtraDetails, true);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Three of the four templates can be read, and this is the first load.
    waitForExtras(*window, 3, 1, "2 vCPU");
    // The listed favourites and the unlisted "database" alike.
    ASSERT_EQ(window->allTemplateExtras().size(), 3u);
    EXPECT_EQ(window->allTemplateExtras().count("database"), 1u);
    EXPECT_EQ(window->allTemplateExtras().count("build box"), 0u);
    EXPECT_EQ(toldCount("Failed to load VM config for build box"), 1u);
    const VMExtras& extras = window->allTemplateExtras().at("Desktop");
    EXPECT_EQ(extras.cpu, "2 vCPU");
    auto* row = dynamic_cast<TemplateRow*>(window->itemView().rowWidget("Desktop"));
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->detailsLabel()->text().startsWith(QString::fromUtf8("2 vCPU \u00b7 ")))
        << row->detailsLabel()->text().toStdString();

    // Desktop's configuration changes before the next pass.
    TemplateManager other(*library);
    auto desktop = other.templateConfigForList("Desktop").value();
    ASSERT_TRUE(desktop.has_value());
    desktop->cpuMemory.cpuCount = 4;
    ASSERT_TRUE(other.saveTemplateConfig("Desktop", *desktop, other.templateConfigStamp("Desktop")).success);
    EventBus::shared().post(AppEvent::refreshTemplateExtraDetails());
    // Posting only queues the event; running the queue delivers it and starts the pass, whose
    // result is then waited for. "4 vCPU" cannot come from the first map, which held "2 vCPU".
    mainQueue.runPending();
    waitForExtras(*window, 3, 2, "4 vCPU");
    EXPECT_EQ(window->extrasLoads(), 2);
    EXPECT_EQ(toldCount("Failed to load VM config for build box"), 2u);

    // Off: the map empties at once and the event loads nothing.
    ui->settings.set(SettingsKeys::templateShowExtraDetails, false);
    EXPECT_TRUE(window->allTemplateExtras().empty());
    // The row was found before the second pass and is used again here, so the test relies on
    // extras changing a row in place rather than replacing it.
    EXPECT_FALSE(row->detailsLabel()->isVisibleTo(row));
    EventBus::shared().post(AppEvent::refreshTemplateExtraDetails());
    mainQueue.runPending();
    // Still two loads: with the setting off the event was delivered but started no pass.
    EXPECT_EQ(window->extrasLoads(), 2);
}

TEST_F(TemplatesWindowTest, RefreshTemplatesReadsTheListAgain) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Another store adds a record behind the window's back.
    TemplateManager other(*library);
    // Starts from an existing record and changes only id and name, the two things that must set it
    // apart.
    Template record = other.templates().value().front();
    record.id = common::UUID::random();
    record.name = "From elsewhere";
    ASSERT_TRUE(other.addTemplate(record).success);
    // An event meant for something else comes first: the count stays at 4, so the later step to 5
    // is due to refreshTemplates alone.
    EventBus::shared().post(AppEvent::refreshTimeline());
    mainQueue.runPending();
    EXPECT_EQ(window->shownNames().size(), 4u);
    EventBus::shared().post(AppEvent::refreshTemplates());
    mainQueue.runPending();
    EXPECT_EQ(window->shownNames().size(), 5u);
    EXPECT_NE(window->itemView().rowWidget("From elsewhere"), nullptr);
}

TEST_F(TemplatesWindowTest, QuickInfoOpensFromTheToolbarAndClosesOnASecondPress) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // isVisible, used at the end, depends on what is really on screen, so this test shows the
    // window.
    window->show();
    click(*window, "Desktop");
    IconButtonView* info = window->toolbarButton(I::quickInfo);
    ASSERT_NE(info, nullptr);
    info->click();
    QCoreApplication::processEvents();
    ASSERT_NE(window->itemPopover(), nullptr);
    auto* quick = window->itemPopover()->findChild<VMConfigQuickView*>();
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(quick->shownValues().at("CPU"), "2 cores");
    // A second press closes it.
    info->click();
    QCoreApplication::processEvents();
    // A popover that is already deleted and one that is merely hidden both count as closed.
    EXPECT_TRUE(window->itemPopover() == nullptr || !window->itemPopover()->isVisible());
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

TEST_F(TemplatesWindowTest, ANewAppearanceRedrawsHeadersInItsColours) {
    ui->settings.set(SettingsKeys::groups, true);
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // The first section's header as shown (a replaced one goes on the next turn of the loop).
    const auto headerStyle = [&] {
        const auto& items = window->itemView();
        QWidget* header = items.headerWidget(items.sections().front().id);
        auto* label = header != nullptr ? header->findChild<QLabel*>("groupName") : nullptr;
        return label != nullptr ? label->styleSheet() : QString();
    };
    const QString before = headerStyle();
    // The appearance is applied to the whole application.
    const QPalette original = QApplication::palette();
    QPalette palette = original;
    // #F0 is 240 in decimal, so the label's style sheet must contain "240,240,240".
    palette.setColor(QPalette::WindowText, QColor("#F0F0F0"));
    QApplication::setPalette(palette);
    QCoreApplication::processEvents();
    const QString after = headerStyle();
    // The palette belongs to the whole application, so it is put back before the checks; a failure
    // then cannot leave it changed for later tests.
    QApplication::setPalette(original);
    EXPECT_NE(after, before);
    EXPECT_TRUE(after.contains("240,240,240")) << after.toStdString();
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

TEST_F(TemplatesWindowTest, CloneAndMachineSheetsWorkOnTheWindowsStore) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    TemplateManager& store = window->model().store();
    click(*window, "Desktop");
    // The action takes its template from the selection, so the click on "Desktop" has to come
    // first.
    window->actions().cloneSelectedTemplate();
    auto* clone = window->findChild<TemplateSheet*>();
    ASSERT_NE(clone, nullptr);
    clone->nameField()->setText("Desktop copy");
    clone->save();
    ASSERT_TRUE(serve([&] { return store.namedTemplate("Desktop copy").value().has_value(); }));
    // The record and the selection are waited for separately, because the copy can be in the store
    // before the window selects it.
    ASSERT_TRUE(serve([&] { return window->model().selectedItem() == "Desktop copy"; }));
    const auto copy = *window->model().templateNamed("Desktop copy");
    // The bundle is named after the record's id, not its name, with the extension ".zelk".
    EXPECT_TRUE(std::filesystem::is_directory(bundles.path() / "templates" /
                                              (copy.id.toString() + ".zelk")));
    EXPECT_EQ(TemplateManager(*library).templates().value().size(), 5u);
    EXPECT_TRUE(copy.favorite);

    // A machine from the copy: its bundle appears and the copy heads the recents.
    window->actions().createMachineFromSelected();
    auto* machine = window->findChild<MachineFromTemplateSheet*>();
    ASSERT_NE(machine, nullptr);
    machine->nameField()->setText("made from copy");
    machine->create();
    ASSERT_TRUE(serve([&] { return library->containsItem("made from copy"); }));
    // The recents entry is waited for on its own; seeing the machine in the library does not yet
    // prove that it was written.
    ASSERT_TRUE(serve([&] {
        const auto recents = UserDefaultManager::shared().recentTemplates();
        return !recents.empty() && recents.front() == "Desktop copy";
    }));
    ui->settings.setFilter(ListWindow::templates, FilterType::recents);
    // The copy is the only template used so far, so it stands alone under recents.
    EXPECT_EQ(window->shownNames(), (Names{"Desktop copy"}));
}

}  // namespace
}  // namespace brennix::test
