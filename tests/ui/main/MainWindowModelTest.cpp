/*
 * Checks the logic behind the main window without opening one. The fixture tests write settings,
 * build a model over the library, recompute it and compare the resulting names, sections or
 * selection. Settings and the chosen sort live in the shared user defaults, so they outlast a
 * single model and must be in place before the list is recomputed. The remaining tests feed
 * hand-built values to the toolbar, group button, comparator and sheet record code, which need no
 * library.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "common/AtomicFile.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "support/CoreTestEnvironment.h"
#include "support/LibrarySetup.h"
#include "support/TemporaryDirectory.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/main/model/MachineListTraits.h"
#include "ui/main/model/MainWindowModel.h"
#include "ui/main/model/SheetRecords.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;
using F = UiLibraryFixture;

// The model over the fixture's eight machines.
class MainWindowModelTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        settings = std::make_unique<SettingsKeys>(UserDefaultManager::shared());
    }

    void TearDown() override {
        // The settings go before the base class takes down the environment they were built on.
        // Models hold the library and these settings, so a test keeps its models local and they
        // are gone by now.
        settings.reset();
        UiLibraryTest::TearDown();
    }

    // Returns a model whose list is already filled from the current settings. Settings written
    // later show only after the model is told or recomputed, so tests write them first or call
    // this again.
    std::unique_ptr<MainWindowModel> makeModel() {
        auto model = std::make_unique<MainWindowModel>(*library, *settings);
        model->recompute();
        return model;
    }

    static Names sectionNames(const std::vector<ListSection>& sections) {
        Names names;
        for (const auto& section : sections) names.push_back(section.name);
        return names;
    }

    std::unique_ptr<SettingsKeys> settings;
};

// Each row gets a new model, but the settings and the stored sort carry over from the row before.
// That is why the loop sets every one of them again, even where a row wants the plain value.
TEST_F(MainWindowModelTest, SortAndFilterTable) {
    struct Case {
        std::string name;
        SortOption sort;
        bool favorites;
        bool tags;
        FilterType filter;
        // No value means no tag filter; a colour that no machine carries gives an empty list
        // instead.
        std::optional<std::string> tag;
        QString search;
        Names expected;
    };
    // The sort keys stack up: favourites, then tags, then the chosen order. With both settings on,
    // Ubuntu and Fedora lead as favourites, and Ubuntu comes before Fedora, against the name
    // order, because it has a tag. Debian and Nixos follow with "#34C759", then the untagged rest
    // by name. With tags alone, Debian and Nixos precede Ubuntu because "#34C759" sorts before
    // "#FF3B30" as text.
    const std::vector<Case> cases = {
        {"by name, nothing first", SortOption::nameAscending, false, false, FilterType::all,
         std::nullopt, "",
         {F::kAlpine, F::kDebian, F::kFedora, F::kKali, F::kNixos, F::kSuse, F::kRocky,
          F::kUbuntu}},
        {"by name descending, favourites first", SortOption::nameDescending, true, false,
         FilterType::all, std::nullopt, "",
         {F::kUbuntu, F::kFedora, F::kRocky, F::kSuse, F::kNixos, F::kKali, F::kDebian,
          F::kAlpine}},
        {"tags first by colour text, then name", SortOption::nameAscending, false, true,
         FilterType::all, std::nullopt, "",
         {F::kDebian, F::kNixos, F::kUbuntu, F::kAlpine, F::kFedora, F::kKali, F::kSuse,
          F::kRocky}},
        {"favourites, then tags", SortOption::nameAscending, true, true, FilterType::all,
         std::nullopt, "",
         {F::kUbuntu, F::kFedora, F::kDebian, F::kNixos, F::kAlpine, F::kKali, F::kSuse,
          F::kRocky}},
        {"newest first", SortOption::dateNewest, false, false, FilterType::all, std::nullopt, "",
         {F::kRocky, F::kSuse, F::kNixos, F::kKali, F::kAlpine, F::kFedora, F::kDebian,
          F::kUbuntu}},
        {"oldest first", SortOption::dateOldest, false, false, FilterType::all, std::nullopt, "",
         {F::kUbuntu, F::kDebian, F::kFedora, F::kAlpine, F::kKali, F::kNixos, F::kSuse,
          F::kRocky}},
        {"favourites filter", SortOption::nameAscending, true, true, FilterType::favorites,
         std::nullopt, "", {F::kUbuntu, F::kFedora}},
        {"tag filter", SortOption::nameAscending, true, true, FilterType::all, "#34C759", "",
         {F::kDebian, F::kNixos}},
        {"tag nobody has", SortOption::nameAscending, true, true, FilterType::all, "#E0C8FF", "",
         {}},
        {"search ignores case", SortOption::nameAscending, false, false, FilterType::all,
         std::nullopt, "LINUX", {F::kRocky}},
        {"search and tag together", SortOption::nameAscending, false, false, FilterType::all,
         "#34C759", "nix", {F::kNixos}},
        {"a blank keeps names with a blank", SortOption::nameAscending, false, false,
         FilterType::all, std::nullopt, " ", {F::kFedora, F::kRocky, F::kUbuntu}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings->set(SettingsKeys::favorites, c.favorites);
        settings->set(SettingsKeys::tagColors, c.tags);
        settings->setFilter(ListWindow::machines, c.filter);
        auto model = makeModel();
        model->setSortOption(c.sort);
        model->selectTagColorFilter(c.tag);
        model->setSearchText(c.search);
        // Setting the search text only starts a timer. Stopping it and recomputing directly gives
        // the result at once and leaves no second recomputation pending.
        model->searchTimer().stop();
        model->recompute();
        EXPECT_EQ(model->listItems(), c.expected);
    }
}

TEST_F(MainWindowModelTest, LastUsedPutsTheNeverStartedLast) {
    settings->set(SettingsKeys::favorites, false);
    settings->set(SettingsKeys::tagColors, false);
    auto model = makeModel();
    model->setSortOption(SortOption::lastUsed);
    Names items = model->listItems();
    // The iterator arithmetic below needs at least six entries, so a wrong size has to end the
    // test here.
    ASSERT_EQ(items.size(), 8u);
    EXPECT_EQ(Names(items.begin(), items.begin() + 6),
              (Names{F::kNixos, F::kFedora, F::kUbuntu, F::kDebian, F::kAlpine, F::kKali}));
    // These two tie on the earliest possible date, so they are compared as a set and their order
    // between themselves is left open.
    EXPECT_EQ(std::set<std::string>(items.begin() + 6, items.end()),
              (std::set<std::string>{F::kSuse, F::kRocky}));
}

TEST_F(MainWindowModelTest, RecentsKeepTheirOrderWhateverTheSort) {
    // The stored list gives the order. "gone" names no machine in the library and is dropped,
    // which leaves two of the three entries.
    UserDefaultManager::shared().set(UserDefaultManager::kRecentVirtualMachinesKey,
                                     std::vector<std::string>{F::kKali, "gone", F::kAlpine});
    settings->setFilter(ListWindow::machines, FilterType::recents);
    auto model = makeModel();
    model->setSortOption(SortOption::nameDescending);
    EXPECT_EQ(model->listItems(), (Names{F::kKali, F::kAlpine}));
}

TEST_F(MainWindowModelTest, TheSortIsStoredAndReadByANewModel) {
    auto model = makeModel();
    EXPECT_EQ(model->sortOption(), SortOption::nameAscending);
    model->setSortOption(SortOption::lastUsed);
    // The sort is kept as text, not as a number, so changing this spelling would lose the choice a
    // user has already stored.
    EXPECT_EQ(UserDefaultManager::shared().stringForKey("vmSortOption"), "lastUsed");
    EXPECT_EQ(makeModel()->sortOption(), SortOption::lastUsed);
    // Text that matches no sort option is not an error: a new model falls back to ascending names.
    settings->set(SettingsKeys::vmSortOption, "sideways");
    EXPECT_EQ(makeModel()->sortOption(), SortOption::nameAscending);
}

// Section names compare by code point, so "Lab" comes before "alpha" because capital L is 76 and
// small a is 97. "Default" would come first by that rule, as D is 68, but it is placed last
// regardless.
TEST_F(MainWindowModelTest, GroupsByCodePointWithDefaultLast) {
    auto model = makeModel();
    EXPECT_TRUE(model->groupedItems().empty());
    settings->set(SettingsKeys::groups, true);
    // Writing the setting does not reach the model by itself; this call does, and the sections are
    // rebuilt without a separate recompute.
    model->settingChanged("groups");
    const auto& sections = model->groupedItems();
    EXPECT_EQ(sectionNames(sections), (Names{"Lab", "alpha", "Default"}));
    ASSERT_EQ(sections.size(), 3u);
    // The ungrouped section is known by its empty id; "Default" is just the name it shows.
    EXPECT_EQ(sections[2].id, "");
    // Within a section, the list's order.
    EXPECT_EQ(sections[0].keys, (Names{F::kUbuntu, F::kDebian}));
    // Nixos comes before Kali because it carries a tag, as in the flat list.
    EXPECT_EQ(sections[2].keys, (Names{F::kNixos, F::kKali, F::kSuse, F::kRocky}));

    // Everyone in a group: no "Default".
    model->selectTagColorFilter("#FF3B30");
    // Only Ubuntu carries this colour and it belongs to "Lab", so the sections left without
    // members disappear.
    EXPECT_EQ(sectionNames(model->groupedItems()), (Names{"Lab"}));
    // A machine whose configuration does not read goes to "Default" silently.
    model->selectTagColorFilter(std::nullopt);
    common::writeFileAtomically(bundle(F::kUbuntu) / "config.json",
                                "{broken");
    // The library has to let go of the configuration it read earlier, or the refresh would not see
    // the broken file.
    library->dropConfig(F::kUbuntu);
    model->refresh();
    // Ubuntu led its section as a favourite before. With nothing readable it is placed by name
    // alone, which puts it after Rocky at the very end.
    EXPECT_EQ(model->groupedItems().back().keys.back(), F::kUbuntu);
}

// The steps share one model, so each expectation builds on the step before and the rows cannot be
// reordered.
TEST_F(MainWindowModelTest, SelectionRules) {
    auto model = makeModel();
    struct Step {
        std::string action;  // "click", "ctrl", "select", "none", "ctrlSelect", "double-grid"
        std::string name;
        // The single selection and the multiple selection are separate state: after the third step
        // the item is still "a" while the set holds only "b".
        std::optional<std::string> item;
        std::set<std::string> items;
    };
    // A control click toggles a name in the set and leaves the single item alone; the first one
    // also takes that item into the set, so "a" plus "b" gives both. Selecting with control
    // toggles the set too but moves the item. A plain click or selection empties the set, while
    // clearing the item keeps it.
    const std::vector<Step> steps = {
        {"click", "a", "a", {}},
        {"ctrl", "b", "a", {"a", "b"}},
        {"ctrl", "a", "a", {"b"}},
        {"none", "", std::nullopt, {"b"}},
        {"select", "c", "c", {}},
        {"ctrlSelect", "d", "d", {"c", "d"}},
        {"ctrlSelect", "c", "c", {"d"}},
        {"double-grid", "e", "e", {}},
    };
    // Names need not be shown for the rules themselves.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.action + " " + step.name);
        if (step.action == "click") model->handleMachineClick(step.name, Qt::NoModifier);
        if (step.action == "ctrl") model->handleMachineClick(step.name, Qt::ControlModifier);
        if (step.action == "none") model->setSelectedItem(std::nullopt);
        if (step.action == "select") model->setSelectedItem(step.name);
        if (step.action == "ctrlSelect") model->setSelectedItem(step.name, Qt::ControlModifier);
        if (step.action == "double-grid") {
            // This makes the set {"d", "f"} first, so the empty set expected afterwards shows that
            // a double click in the grid clears it even with control held.
            model->handleMachineClick("f", Qt::ControlModifier);
            model->handleMachineDoubleClick(step.name, ViewType::grid, Qt::ControlModifier);
        }
        EXPECT_EQ(model->selectedItem(), step.item);
        EXPECT_EQ(model->selectedItems(), step.items);
    }
    // A protected machine is selected by a double click but not started.
    EXPECT_FALSE(model->handleMachineDoubleClick(F::kKali, ViewType::list));
    EXPECT_EQ(model->selectedItem(), F::kKali);
    // The result tells the caller whether to start the machine: false for the protected Kali
    // above, true here.
    EXPECT_TRUE(model->handleMachineDoubleClick(F::kSuse, ViewType::list));
}

TEST_F(MainWindowModelTest, SearchWaitsForTheLastKeyAndDropsAHiddenSelection) {
    auto model = makeModel();
    model->setSelectedItem(F::kKali);
    // The spy is attached after the selection is made, so it counts only what the search causes.
    QSignalSpy lists(model.get(), &MainWindowModel::listChanged);
    // The short interval must be set before the first key, since setting the text starts the
    // timer.
    model->searchTimer().setInterval(20);
    model->setSearchText("o");
    model->setSearchText("oc");
    // No events have been processed yet, so the timer cannot have fired and the old list still
    // stands.
    EXPECT_EQ(lists.count(), 0);
    EXPECT_EQ(model->listItems().size(), 8u);
    ASSERT_TRUE(lists.wait(2000));
    // The second key restarted the wait, so two keys give one change. Only Rocky contains "oc";
    // Kali is hidden by that and loses its selection.
    EXPECT_EQ(lists.count(), 1);
    EXPECT_EQ(model->listItems(), (Names{F::kRocky}));
    EXPECT_EQ(model->selectedItem(), std::nullopt);
    EXPECT_TRUE(model->isFiltering());
}

// Unlike the groups setting, this one does not reorder the list when the model is told of it. The
// rows stay put until something else recomputes them.
TEST_F(MainWindowModelTest, FavouritesSettingWaitsForTheNextRecomputation) {
    auto model = makeModel();
    const Names before = model->listItems();
    EXPECT_EQ(before.front(), F::kUbuntu);
    settings->set(SettingsKeys::favorites, false);
    model->settingChanged("favorites");
    EXPECT_EQ(model->listItems(), before);
    model->recompute();
    EXPECT_NE(model->listItems(), before);
}

TEST(ToolbarItemsTest, ItemsBySelectionAndState) {
    using I = ToolbarItemId;
    using Ids = std::vector<I>;
    const auto ids = [](const ToolbarInput& input) {
        Ids result;
        for (const auto& item : toolbarItems(input)) result.push_back(item.id);
        return result;
    };
    ToolbarInput none;
    ToolbarInput stopped;
    stopped.selected = "m";
    stopped.snapshotAllowed = true;
    stopped.supportsCheckpoints = true;
    // The variants are copies of the stopped input with one aspect changed, so a difference in the
    // buttons can come only from that aspect.
    ToolbarInput running = stopped;
    running.machineState = 1;
    ToolbarInput locked = stopped;
    locked.locked = true;
    ToolbarInput noSnapshots = stopped;
    noSnapshots.snapshotAllowed = false;
    ToolbarInput noCheckpoints = stopped;
    noCheckpoints.checkpointsOffered = false;
    ToolbarInput plain = stopped;
    plain.favoritesSetting = false;
    plain.tagColorsSetting = false;
    // These four close the toolbar in every input tested, whatever is selected.
    const Ids tail = {I::templates, I::create, I::quickCreate, I::help};
    const auto with = [&](Ids head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    EXPECT_EQ(ids(none), with({I::dashboard}));
    EXPECT_EQ(ids(stopped), with({I::favorite, I::tagColor, I::dashboard, I::quickInfo,
                                  I::snapshots, I::checkpoints, I::configuration}));
    // A running machine loses snapshots, checkpoints and configuration; a locked one loses quick
    // info as well, but keeps favourite and tag.
    EXPECT_EQ(ids(running), with({I::favorite, I::tagColor, I::dashboard, I::quickInfo}));
    EXPECT_EQ(ids(locked), with({I::favorite, I::tagColor, I::dashboard}));
    EXPECT_EQ(ids(noSnapshots), with({I::favorite, I::tagColor, I::dashboard, I::quickInfo,
                                      I::checkpoints, I::configuration}));
    EXPECT_EQ(ids(noCheckpoints), with({I::favorite, I::tagColor, I::dashboard, I::quickInfo,
                                        I::snapshots, I::configuration}));
    EXPECT_EQ(ids(plain),
              with({I::dashboard, I::quickInfo, I::snapshots, I::checkpoints, I::configuration}));

    ToolbarInput favourite = stopped;
    favourite.favorite = true;
    // The favourite button comes first when a machine is selected and the setting is on, so the
    // front item is the star. It is copied out because the returned list is a temporary.
    const auto star = toolbarItems(favourite).front();
    EXPECT_EQ(star.symbol, "star.fill");
    EXPECT_EQ(star.help, "Remove from Favorites");
    EXPECT_TRUE(star.favoriteColor);
    EXPECT_EQ(toolbarItems(stopped).front().help, "Add to Favorites");
}

TEST(GroupButtonsTest, HeaderAndBatchBarRules) {
    const ListSection named{"Lab", "Lab", {}};
    const ListSection ungrouped{"", "Default", {}};
    struct Case {
        std::string name;
        // A member is a name, a state and a locked flag; the states are 0 for stopped, 1 for
        // running and 2 for paused.
        std::vector<MemberState> members;
        GroupHeaderButtons header;
        BatchBarButtons batch;
    };
    // The header's second flag needs a member that is stopped and not locked, and its third a
    // running one. The batch bar's first flag needs only a member that is not running. So a lone
    // paused machine gives false in the header but true in the batch bar.
    const std::vector<Case> cases = {
        {"all running", {{"a", 1, false}, {"b", 1, false}}, {true, false, true}, {false, true}},
        {"stopped locked and running", {{"a", 0, true}, {"b", 1, false}}, {true, false, true},
         {true, true}},
        {"paused only", {{"a", 2, false}}, {true, false, false}, {true, false}},
        {"paused and running", {{"a", 2, false}, {"b", 1, false}}, {true, false, true},
         {true, true}},
        {"stopped", {{"a", 0, false}, {"b", 2, false}}, {true, true, false}, {true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groupHeaderButtons(named, c.members), c.header);
        auto header = c.header;
        // The ungrouped section is no real group, so it loses renaming and keeps the other
        // buttons.
        header.rename = false;
        EXPECT_EQ(groupHeaderButtons(ungrouped, c.members), header);
        EXPECT_EQ(batchBarButtons(c.members, false), c.batch);
        auto grouped = c.batch;
        grouped.group = true;
        EXPECT_EQ(batchBarButtons(c.members, true), grouped);
    }
    const std::vector<MemberState> mixed = {
        {"s", 0, false}, {"l", 0, true}, {"r", 1, false}, {"p", 2, false}};
    // Starting a group passes over locked and paused members, leaving one name of the four.
    EXPECT_EQ(groupStartNames(mixed), (Names{"s"}));
    EXPECT_EQ(runningNames(mixed), (Names{"r"}));
    // The batch bar's start also resumes a paused machine and leaves refusals to the action.
    EXPECT_EQ(notRunningNames(mixed), (Names{"s", "l", "p"}));
}

TEST(MachineListTraitsTest, ComparatorsOnOneSnapshot) {
    using std::chrono::system_clock;
    // Hours since the clock's epoch; the tests depend only on which time is later.
    const auto at = [](int hours) { return system_clock::time_point(std::chrono::hours(hours)); };
    MachineListTraits traits({});
    MachineListEntry upper{"Beta", std::nullopt, false, std::nullopt, std::nullopt, at(2), at(5)};
    MachineListEntry lower{"beta", std::nullopt, false, std::nullopt, std::nullopt, at(1), at(1)};
    // Stands for a machine whose details could not be read: apart from the name, it keeps the
    // default values.
    MachineListEntry unread;
    unread.name = "alpha";
    struct Case {
        SortOption order;
        const MachineListEntry& a;
        const MachineListEntry& b;
        bool less;
    };
    // "Beta" and "beta" are equal when case is ignored, so neither is less than the other; a sort
    // needs that to hold both ways. The unread entry counts as older than any real date here:
    // first when oldest lead, last when newest or last used lead.
    const std::vector<Case> cases = {
        {SortOption::nameAscending, upper, lower, false},
        {SortOption::nameAscending, lower, upper, false},
        {SortOption::nameAscending, unread, upper, true},
        {SortOption::nameDescending, upper, unread, true},
        {SortOption::dateNewest, upper, lower, true},
        {SortOption::dateNewest, unread, lower, false},
        {SortOption::dateOldest, unread, lower, true},
        {SortOption::lastUsed, upper, lower, true},
        {SortOption::lastUsed, unread, lower, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toText(c.order)) + " " + c.a.name + " < " + c.b.name);
        EXPECT_EQ(traits.less(c.order, c.a, c.b), c.less);
    }
}

TEST_F(MainWindowModelTest, MissingStatsReadAsTheDistantPast) {
    EXPECT_EQ(lastUsedDate(bundle(F::kRocky)), std::chrono::system_clock::time_point::min());
    // A file that does not parse gives the same date as a missing one, so damaged statistics only
    // move a machine to the end of the last used order.
    common::writeFileAtomically(bundle(F::kRocky) / "stats.json", "not json");
    EXPECT_EQ(lastUsedDate(bundle(F::kRocky)), std::chrono::system_clock::time_point::min());
    EXPECT_GT(lastUsedDate(bundle(F::kKali)), std::chrono::system_clock::time_point::min());
}

}  // namespace
}  // namespace brennix::test

namespace brennix::test {
namespace {

TEST(SheetRecordsTest, EachRecordIsMadeOnFirstReadAndKept) {
    using std::chrono::system_clock;
    int reads = 0;
    const auto base = system_clock::time_point(std::chrono::hours(24 * 20000));
    // The clock counts its own calls and returns one hour more each time, so a record's date shows
    // which reading made it.
    SheetRecords records([&] { return base + std::chrono::hours(++reads); });
    EXPECT_EQ(reads, 0);

    Snapshot& snapshot = records.snapshot();
    EXPECT_EQ(snapshot.date, base + std::chrono::hours(1));
    EXPECT_TRUE(snapshot.name.empty() && snapshot.notes.empty() && !snapshot.auto_);
    // The record is returned by reference, so an edit made through it is there on the next read,
    // and the clock is not asked again.
    snapshot.name = "edited";
    EXPECT_EQ(records.snapshot().name, "edited");
    EXPECT_EQ(reads, 1);

    const Checkpoint& checkpoint = records.checkpointObject();
    // The second hour proves that this record was made now, on its own first read, and not
    // together with the snapshot.
    EXPECT_EQ(checkpoint.date, base + std::chrono::hours(2));
    EXPECT_NE(checkpoint.id, snapshot.id);
    EXPECT_TRUE(checkpoint.layers.empty());

    const Template& record = records.templateRecord();
    EXPECT_EQ(record.name, "Template");
    EXPECT_EQ(record.os, OperatingSystem::macOS);
    EXPECT_TRUE(record.source.empty() && !record.favorite && !record.group && !record.tagColor);

    // A copy, so that the new name does not change the record held by the sheet records.
    Template given = record;
    given.name = "web";
    EXPECT_EQ(templateOrDefault(given, base).name, "web");
    // With no template given, a default one is made with an id of its own, so it cannot be
    // mistaken for the record above.
    const Template fresh = templateOrDefault(std::nullopt, base);
    EXPECT_EQ(fresh.name, "Template");
    EXPECT_NE(fresh.id, record.id);
}

}  // namespace
}  // namespace brennix::test
