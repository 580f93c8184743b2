/*
 * Checks the list model behind the templates window: filter, search, sort order, grouping and
 * selection. The fixture puts five records into a store and writes choices into the settings; a
 * test builds a model over both and compares the names it lists, order included. Store and
 * settings stay shared with the model, so a record added or a setting changed later can be checked
 * on a model that already exists. A new search text waits for a timer, so tests that set one stop
 * the timer and recompute by hand.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/EnumText.h"
#include "stores/TemplateManager.h"
#include "support/ui/UiLibraryFixture.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/templates/model/TemplatesModel.h"

namespace brennix::test {
namespace {

using Names = std::vector<std::string>;
using std::chrono::hours;

// Order and repeats are kept, so comparing the result with a literal list checks the order too.
Names namesOf(const std::vector<Template>& templates) {
    Names names;
    for (const auto& record : templates) names.push_back(record.name);
    return names;
}

// A model over five records (no bundles), in this store order:
//   beta   favourite, orange, day 3
//   Alpha  green, day 1, group "Zeta"
//   alpha  day 2, group "alpha"
//   gamma  favourite, day 4, group "Zeta"
//   Delta  red, day 2
class TemplatesModelTest : public UiLibraryTest {
protected:
    // The base comes first because the store is built on its library. The order of the add calls
    // is part of the test data: ties keep it, as with "Alpha" before "alpha", or "alpha" before
    // "Delta" on day 2.
    void SetUp() override {
        UiLibraryTest::SetUp();
        settings = std::make_unique<SettingsKeys>(UserDefaultManager::shared());
        store = std::make_shared<TemplateManager>(*library);
        add("beta", true, "#FF9500", 3, std::nullopt);
        add("Alpha", false, "#34C759", 1, "Zeta");
        add("alpha", false, std::nullopt, 2, "alpha");
        add("gamma", true, std::nullopt, 4, "Zeta");
        add("Delta", false, "#FF3B30", 2, std::nullopt);
    }

    // Undoes SetUp in reverse: the store works on the library, so it is released before the base
    // takes that down.
    void TearDown() override {
        store.reset();
        settings.reset();
        UiLibraryTest::TearDown();
    }

    // The assertion at the end leaves only this helper; a record that could not be added fails the
    // test, but the caller carries on.
    void add(const std::string& name, bool favorite, std::optional<std::string> tag, int day,
             std::optional<std::string> group) {
        Template record;
        record.id = common::UUID::random();
        record.name = name;
        record.source = "nowhere";
        record.favorite = favorite;
        record.tagColor = std::move(tag);
        record.group = std::move(group);
        // Fixed dates keep the tests independent of the clock: day 3 is 20003 days after the
        // epoch, and equal days give exactly equal dates.
        record.date = std::chrono::system_clock::time_point(hours(24 * (20000 + day)));
        ASSERT_TRUE(store->addTemplate(record).success);
    }

    // The model is returned already computed, so settings it should start with must be written
    // before this call. Tests hold it as a local, which ends before TearDown releases the settings
    // and the store.
    std::unique_ptr<TemplatesModel> makeModel() {
        auto model = std::make_unique<TemplatesModel>(store, *settings);
        model->recompute();
        return model;
    }

    std::unique_ptr<SettingsKeys> settings;
    // Shared because each model gets this same store; a record added through it reaches a model
    // built earlier.
    std::shared_ptr<TemplateManager> store;
};

TEST_F(TemplatesModelTest, FiltersSearchAndOrderingsTable) {
    // "gone" matches no record, which gives the recents case a name to skip.
    UserDefaultManager::shared().set(UserDefaultManager::kRecentTemplatesKey,
                                     std::vector<std::string>{"gamma", "gone", "Alpha"});
    using S = SortOptionBasic;
    struct Case {
        const char* label;
        FilterType filter;
        S order;
        bool favoritesFirst;
        bool tagsFirst;
        std::optional<std::string> tag;
        QString search;
        Names expected;
    };
    // The colour case compares the tag texts: "#34C759" (Alpha), "#FF3B30" (Delta), "#FF9500"
    // (beta), then the untagged alpha and gamma by name. With favourites ahead of tags, beta and
    // gamma move to the front, and the others follow as Alpha, Delta, alpha.
    const std::vector<Case> cases = {
        // Names differing only in case are ties and keep the store's order either way.
        {"name up", FilterType::all, S::nameAscending, false, false, {}, "",
         {"Alpha", "alpha", "beta", "Delta", "gamma"}},
        {"name down", FilterType::all, S::nameDescending, false, false, {}, "",
         {"gamma", "Delta", "beta", "Alpha", "alpha"}},
        {"newest, equal dates in store order", FilterType::all, S::dateNewest, false, false, {}, "",
         {"gamma", "beta", "alpha", "Delta", "Alpha"}},
        {"oldest", FilterType::all, S::dateOldest, false, false, {}, "",
         {"Alpha", "alpha", "Delta", "beta", "gamma"}},
        {"favourites first", FilterType::all, S::nameAscending, true, false, {}, "",
         {"beta", "gamma", "Alpha", "alpha", "Delta"}},
        {"tags first by colour text", FilterType::all, S::nameAscending, false, true, {}, "",
         {"Alpha", "Delta", "beta", "alpha", "gamma"}},
        {"favourites, then tags, then names", FilterType::all, S::nameAscending, true, true, {}, "",
         {"beta", "gamma", "Alpha", "Delta", "alpha"}},
        {"favourites filter", FilterType::favorites, S::nameDescending, false, false, {}, "",
         {"gamma", "beta"}},
        {"recents keep their order, unknown names skipped", FilterType::recents, S::dateOldest,
         true, true, {}, "", {"gamma", "Alpha"}},
        {"one tag colour", FilterType::all, S::nameAscending, true, true, "#FF3B30", "",
         {"Delta"}},
        {"search ignores case", FilterType::all, S::nameAscending, false, false, {}, "ALPHA",
         {"Alpha", "alpha"}},
        {"search is not trimmed", FilterType::all, S::nameAscending, false, false, {}, " alpha",
         {}},
        {"search inside names", FilterType::all, S::nameAscending, false, false, {}, "ta",
         {"beta", "Delta"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Filter and switches are settings and are written before the model is built; sort, tag
        // and search go through the model's own setters.
        settings->setFilter(ListWindow::templates, c.filter);
        settings->set(SettingsKeys::favorites, c.favoritesFirst);
        settings->set(SettingsKeys::tagColors, c.tagsFirst);
        auto model = makeModel();
        model->setSortOption(c.order);
        model->selectTagColorFilter(c.tag);
        model->setSearchText(c.search);
        // Stopping the timer and recomputing applies the search now, and no late timeout can
        // recompute again during the checks.
        model->searchTimer().stop();
        model->recompute();
        EXPECT_EQ(namesOf(model->listItems()), c.expected);
        // Only filter, tag and search count as filtering; the sort and the two "first" switches
        // reorder the list without hiding anything.
        EXPECT_EQ(model->isFiltering(),
                  c.filter != FilterType::all || c.tag.has_value() || !c.search.isEmpty());
    }
}

// Upper case precedes lower case by code point ('Z' is 90, 'a' is 97), so "Zeta" stands before
// "alpha", the reverse of an order that ignores case.
TEST_F(TemplatesModelTest, GroupsInCodePointOrderWithDefaultLastAndNoEmptySections) {
    settings->set(SettingsKeys::groups, true);
    // With favourites first, gamma would precede Alpha inside "Zeta"; both switches are off so
    // that names alone decide.
    settings->set(SettingsKeys::favorites, false);
    settings->set(SettingsKeys::tagColors, false);
    auto model = makeModel();
    EXPECT_EQ(model->groupedItems(),
              (std::vector<ListSection>{{"Zeta", "Zeta", {"Alpha", "gamma"}},
                                        {"alpha", "alpha", {"alpha"}},
                                        {"", "Default", {"beta", "Delta"}}}));
    EXPECT_EQ(model->shownSections(), model->groupedItems());

    // A group that every listed template left disappears, and comes back with them.
    model->selectTagColorFilter("#34C759");
    // Only Alpha is green: gamma drops out of "Zeta", and the sections left without a record go
    // with their headers.
    EXPECT_EQ(model->groupedItems(), (std::vector<ListSection>{{"Zeta", "Zeta", {"Alpha"}}}));
    model->selectTagColorFilter(std::nullopt);
    EXPECT_EQ(model->groupedItems().size(), 3u);

    // Groups off: one plain section.
    settings->set(SettingsKeys::groups, false);
    // The test itself tells the model which key changed. With groups off groupedItems is empty,
    // while shownSections still yields the whole list as one section.
    model->settingChanged("groups");
    EXPECT_TRUE(model->groupedItems().empty());
    ASSERT_EQ(model->shownSections().size(), 1u);
    EXPECT_EQ(model->shownSections()[0].keys, (Names{"Alpha", "alpha", "beta", "Delta", "gamma"}));
}

TEST_F(TemplatesModelTest, TheSortIsReadOnceAndStoredOnEveryChange) {
    const std::vector<std::pair<std::string, SortOptionBasic>> stored = {
        {"dateOldest", SortOptionBasic::dateOldest},
        {"lastUsed", SortOptionBasic::nameAscending},
        {"", SortOptionBasic::nameAscending},
    };
    // Each round builds a new model, since the stored text is read at the start. "lastUsed" gives
    // no sort of its own here and falls back to names ascending.
    for (const auto& [text, expected] : stored) {
        SCOPED_TRACE(text);
        settings->set(SettingsKeys::templateSortOption, text);
        EXPECT_EQ(makeModel()->sortOption(), expected);
    }
    // The recents order ignores the sort, which is stored all the same.
    settings->setFilter(ListWindow::templates, FilterType::recents);
    auto model = makeModel();
    // The option is written under its own name as soon as it is set, with no separate save.
    model->setSortOption(SortOptionBasic::dateNewest);
    EXPECT_EQ(settings->value(SettingsKeys::templateSortOption), "dateNewest");
}

TEST_F(TemplatesModelTest, ASelectionLeavesWithItsTemplateAndTheStoreIsFollowed) {
    auto model = makeModel();
    model->setSelectedItem("gamma");
    model->setSearchText("alp");
    // The search applies after its delay; until then the selection stays.
    EXPECT_EQ(model->selectedItem(), "gamma");
    model->searchTimer().stop();
    // "alp" matches Alpha and alpha but not gamma, so this recompute takes the selected template
    // off the list and clears the selection.
    model->recompute();
    EXPECT_EQ(model->selectedItem(), std::nullopt);
    // Emptying the search does not bring it back.
    model->setSearchText("");
    model->searchTimer().stop();
    model->recompute();
    EXPECT_EQ(model->selectedItem(), std::nullopt);

    // A record added through the window's store shows at once.
    add("epsilon", false, std::nullopt, 5, std::nullopt);
    // No recompute is called after the add: the model has to follow the store by itself.
    const auto names = namesOf(model->listItems());
    EXPECT_NE(std::find(names.begin(), names.end(), "epsilon"), names.end());
    EXPECT_EQ(model->templateNamed("epsilon")->name, "epsilon");
    // Looking up a name respects case, unlike the search.
    EXPECT_EQ(model->templateNamed("Epsilon"), std::nullopt);
}

}  // namespace
}  // namespace brennix::test
