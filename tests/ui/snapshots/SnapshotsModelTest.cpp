/*
 * Exercises the list model behind the snapshots window without opening a window. A model is built
 * over a store and the settings, both made afresh for each test, and its filtered, sorted and
 * grouped lists are compared with exact names. Input reaches the model through settings, its own
 * setters and changes in the store; text searches go through a delay timer, which tests either
 * stop and bypass or wait for. The sorting and grouping functions are also called directly on
 * small hand-made lists.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/SnapshotManager.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/snapshots/model/SnapshotsModel.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;
using F = UiLibraryFixture;

Names namesOf(const std::vector<Snapshot>& snapshots) {
    Names names;
    for (const auto& snapshot : snapshots) names.push_back(snapshot.name);
    return names;
}

// No group and an empty group text are different inputs: the first lands in Default, the second
// forms a section named "".
Snapshot record(std::string name, std::optional<std::string> group = std::nullopt) {
    Snapshot snapshot;
    snapshot.name = std::move(name);
    snapshot.group = std::move(group);
    return snapshot;
}

// The model over the fixture's five snapshots of Ubuntu Desktop.
class SnapshotsModelTest : public UiLibraryTest {
protected:
    // The snapshot files are written before the store is built over them, and the store needs the
    // library that the base class has prepared.
    void SetUp() override {
        UiLibraryTest::SetUp();
        F::writeSnapshots(bundles.path(), F::kUbuntu);
        settings = std::make_unique<SettingsKeys>(UserDefaultManager::shared());
        store = std::make_shared<SnapshotManager>(library->openedTarget(F::kUbuntu), *library);
    }

    // Released in reverse order of creation. The store was built on the base class's library, so
    // it goes before the base class cleans up.
    void TearDown() override {
        store.reset();
        settings.reset();
        UiLibraryTest::TearDown();
    }

    // Recomputes at once so that a test starts with a filled list. The model is built on the
    // settings object, so it has to be gone before TearDown resets that; the tests keep it as a
    // local for this reason.
    std::unique_ptr<SnapshotsModel> makeModel() {
        auto model = std::make_unique<SnapshotsModel>(store, *settings);
        model->recompute();
        return model;
    }

    std::unique_ptr<SettingsKeys> settings;
    std::shared_ptr<SnapshotManager> store;
};

TEST_F(SnapshotsModelTest, FiltersAndOrderingsTable) {
    // The stored order is neither alphabetical nor by date, and "gone" matches no snapshot, so the
    // recents cases must return "Kernel 6.8" and then "Base install".
    UserDefaultManager::shared().set(UserDefaultManager::recentSnapshotsKey(F::kUbuntu),
                                     std::vector<std::string>{"Kernel 6.8", "gone", "Base install"});
    struct Case {
        const char* label;
        FilterType filter;
        bool favorites;
        bool tags;
        SortOptionBasic sort;
        std::optional<std::string> tag;
        QString search;
        Names expected;
    };
    using S = SortOptionBasic;
    // The first three rows show how the ranks combine. "Base install" is both favourite and
    // tagged, "Clean state" only favourite, "Kernel 6.8" only tagged. With both ranks on, the
    // favourites lead, then "Kernel 6.8", then the rest by name. With tags alone, "Clean state"
    // drops back among the untagged ones. Names compare without regard to case, which is why
    // "nightly" ends up last. The search for a blank leaves out "nightly", the one name without a
    // space.
    const std::vector<Case> cases = {
        {"favourites, then tagged, then name", FilterType::all, true, true, S::nameAscending, {}, "",
         {"Base install", "Clean state", "Kernel 6.8", "Before update", "nightly"}},
        {"favourites only first", FilterType::all, true, false, S::nameAscending, {}, "",
         {"Base install", "Clean state", "Before update", "Kernel 6.8", "nightly"}},
        {"tagged only first", FilterType::all, false, true, S::nameAscending, {}, "",
         {"Base install", "Kernel 6.8", "Before update", "Clean state", "nightly"}},
        {"name descending", FilterType::all, false, false, S::nameDescending, {}, "",
         {"nightly", "Kernel 6.8", "Clean state", "Before update", "Base install"}},
        {"newest first", FilterType::all, false, false, S::dateNewest, {}, "",
         {"nightly", "Clean state", "Kernel 6.8", "Before update", "Base install"}},
        {"oldest first", FilterType::all, false, false, S::dateOldest, {}, "",
         {"Base install", "Before update", "Kernel 6.8", "Clean state", "nightly"}},
        {"favourites filter", FilterType::favorites, true, true, S::nameDescending, {}, "",
         {"Base install", "Clean state"}},
        {"recents ignore the sort and skip unknown names", FilterType::recents, true, true,
         S::nameAscending, {}, "", {"Kernel 6.8", "Base install"}},
        {"recents ignore the sort (descending)", FilterType::recents, true, true,
         S::nameDescending, {}, "", {"Kernel 6.8", "Base install"}},
        {"tag colour", FilterType::all, true, true, S::nameAscending, "#FF3B30", "",
         {"Kernel 6.8"}},
        {"search ignores case", FilterType::all, false, false, S::nameAscending, {}, "BEFORE",
         {"Before update"}},
        {"a blank searches for blanks", FilterType::all, false, false, S::nameAscending, {}, " ",
         {"Base install", "Before update", "Clean state", "Kernel 6.8"}},
    };
    // One model runs through the whole table, so each round sets all six inputs again; one left
    // out would keep its value from the case before.
    auto model = makeModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        settings->setFilter(ListWindow::snapshots, c.filter);
        settings->set(SettingsKeys::favorites, c.favorites);
        settings->set(SettingsKeys::tagColors, c.tags);
        model->setSortOption(c.sort);
        model->selectTagColorFilter(c.tag);
        model->setSearchText(c.search);
        // Setting the text starts the search delay. The timer is stopped and the list computed
        // directly, so that no late recompute falls into the next case.
        model->searchTimer().stop();
        model->recompute();
        EXPECT_EQ(namesOf(model->listItems()), c.expected);
        // A search for a single blank counts as filtering, since the text is tested for being
        // empty and is not trimmed first. Sort order and the favourite and tag ranks do not count.
        EXPECT_EQ(model->isFiltering(),
                  c.filter != FilterType::all || c.tag.has_value() || !c.search.isEmpty());
    }
    // The table's last case sorts by name ascending, so that is the value left in the stored
    // defaults.
    EXPECT_EQ(UserDefaultManager::shared().stringForKey("snapshotSortOption"), "nameAscending");
}

TEST_F(SnapshotsModelTest, TheSortOptionIsReadOnceAndWrittenOnChange) {
    // The stored text is changed before each model is made, because a model takes its order from
    // there when it is created. Text that names no order falls back to nameAscending.
    settings->set(SettingsKeys::snapshotSortOption, "dateOldest");
    EXPECT_EQ(makeModel()->sortOption(), SortOptionBasic::dateOldest);
    settings->set(SettingsKeys::snapshotSortOption, "no such order");
    auto model = makeModel();
    EXPECT_EQ(model->sortOption(), SortOptionBasic::nameAscending);
    model->setSortOption(SortOptionBasic::dateNewest);
    // Reads the defaults directly rather than the model, which shows that the setter also saved
    // the new order.
    EXPECT_EQ(UserDefaultManager::shared().stringForKey("snapshotSortOption"), "dateNewest");
}

TEST_F(SnapshotsModelTest, EqualNamesUnderTheSortKeepTheStoreOrder) {
    // Three spellings are equal when case is ignored, and they are listed here in an order that a
    // case-sensitive tie-break would change. "beta" comes first so that the sort has something to
    // move.
    const std::vector<Snapshot> entries = {record("beta"), record("Alpha"), record("ALPHA"),
                                           record("alpha")};
    ListQueryOptions options;
    const auto sections = queryList(entries, SnapshotListTraits({}, QLocale("en_US")), options,
                                    SortOptionBasic::nameAscending);
    // Without groups the query still returns its result as sections, just a single one, so callers
    // need no separate path for an ungrouped list.
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections.front().keys, (Names{"Alpha", "ALPHA", "alpha", "beta"}));
}

TEST_F(SnapshotsModelTest, GroupSectionsTable) {
    struct Case {
        const char* label;
        std::vector<Snapshot> list;
        std::vector<SnapshotSection> expected;
    };
    // Members keep the order of the input list inside their section. Default appears only if some
    // snapshot has no group, and it stays last: in the final case "" sorts before "Zeta", and
    // "two" still comes after both.
    const std::vector<Case> cases = {
        {"named groups by code point, Default last",
         {record("one", "b"), record("two", "A"), record("three")},
         {{"A", false, {"two"}}, {"b", false, {"one"}}, {"Default", true, {"three"}}}},
        {"every snapshot grouped: no Default",
         {record("one", "b"), record("two", "b")},
         {{"b", false, {"one", "two"}}}},
        {"no group at all: Default alone",
         {record("one"), record("two")},
         {{"Default", true, {"one", "two"}}}},
        {"an empty group text is a group of its own",
         {record("one", ""), record("two"), record("three", "Zeta")},
         {{"", false, {"one"}}, {"Zeta", false, {"three"}}, {"Default", true, {"two"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(snapshotSections(c.list), c.expected);
    }
    // Only a named group can be renamed, and the view keys keep "" for Default only.
    EXPECT_TRUE((SnapshotSection{"Work", false, {}}).renamable());
    EXPECT_FALSE((SnapshotSection{"", false, {}}).renamable());
    EXPECT_FALSE((SnapshotSection{"Default", true, {}}).renamable());
    EXPECT_NE((SnapshotSection{"", false, {}}).viewId(), (SnapshotSection{"Default", true, {}}).viewId());
}

TEST_F(SnapshotsModelTest, GroupsFollowTheSettingAndTheList) {
    // Favourite and tag ranks are switched off so that the order inside a section depends on the
    // name alone.
    settings->set(SettingsKeys::favorites, false);
    settings->set(SettingsKeys::tagColors, false);
    auto model = makeModel();
    // With groups off there are no grouped items, yet the shown sections still hold the whole list
    // as one section.
    EXPECT_TRUE(model->groupedItems().empty());
    ASSERT_EQ(model->shownSections().size(), 1u);
    settings->set(SettingsKeys::groups, true);
    // The setting and the notice are two steps here: the test tells the model which key has
    // changed, and the sections are read after that.
    model->settingChanged("groups");
    const auto sections = model->shownSections();
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].name, "Lab");
    EXPECT_EQ(sections[1].name, "Work");
    EXPECT_EQ(sections[1].keys, (Names{"Base install", "Before update"}));
    // Default is identified by an empty id and carries its name for display only.
    EXPECT_EQ(sections[2].id, "");
    EXPECT_EQ(sections[2].name, "Default");
}

TEST_F(SnapshotsModelTest, TheSearchWaitsAndClearsAHiddenSelection) {
    auto model = makeModel();
    model->setSelectedItem("Clean state");
    QSignalSpy lists(model.get(), &SnapshotsModel::listChanged);
    EXPECT_EQ(model->searchTimer().interval(), 300);
    // The real delay is checked first and then shortened to keep the test quick.
    model->searchTimer().setInterval(20);
    model->setSearchText("k");
    model->setSearchText("ke");
    // Nothing has run the event loop yet, so neither text has been applied and all five snapshots
    // are still listed.
    EXPECT_EQ(lists.count(), 0);
    EXPECT_EQ(model->listItems().size(), 5u);
    ASSERT_TRUE(lists.wait(2000));
    // The second text restarts the delay instead of adding another one, so two quick edits give a
    // single list change.
    EXPECT_EQ(lists.count(), 1);
    EXPECT_EQ(namesOf(model->listItems()), (Names{"Kernel 6.8"}));
    // "Clean state" does not match "ke". A selection that is no longer listed is dropped, so that
    // later actions cannot hit a snapshot the user does not see.
    EXPECT_EQ(model->selectedItem(), std::nullopt);
}

TEST_F(SnapshotsModelTest, TheListFollowsItsStore) {
    auto model = makeModel();
    model->setSelectedItem("nightly");
    // This is a copy, so changing its name leaves the model alone until the store is given the
    // update.
    auto nightly = *model->snapshotNamed("nightly");
    nightly.name = "nightly build";
    ASSERT_TRUE(store->updateSnapshot(nightly).success);
    // The count stays at five because the update replaces the record under its old name instead of
    // adding a second one. No recompute is called here: the model picks up the change from the
    // store.
    EXPECT_EQ(model->listItems().size(), 5u);
    EXPECT_TRUE(model->snapshotNamed("nightly build").has_value());
    // The renamed snapshot is no longer the selected name.
    EXPECT_EQ(model->selectedItem(), std::nullopt);
    EXPECT_FALSE(model->snapshotNamed("nightly").has_value());
}

}  // namespace
}  // namespace brennix::test
