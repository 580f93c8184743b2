/*
 * Runs queryList over a five-item list and compares the section keys it returns with hand-written
 * expectations. ItemTraits supplies the key, favourite, tag, group, search and ordering rules,
 * while ListQueryOptions says which of them apply. The first test walks a table of option sets
 * that each give one section, and the second turns grouping on and compares whole sections.
 */
#include <gtest/gtest.h>

#include "ui/components/model/ListQuery.h"

namespace brennix::test {
namespace {

struct Item {
    std::string name;
    int date = 0;
    bool favorite = false;
    std::optional<std::string> tag;
    std::optional<std::string> group;
};

// A small list family: ordered by name or by date.
struct ItemTraits {
    using Entry = Item;
    enum class Order { name, date };

    // The order of these keys is the order of a recents query, whatever Order is passed.
    std::vector<std::string> recentKeys;

    std::string key(const Item& item) const { return item.name; }
    bool isFavorite(const Item& item) const { return item.favorite; }
    std::optional<std::string> tagColor(const Item& item) const { return item.tag; }
    std::optional<std::string> group(const Item& item) const { return item.group; }
    std::vector<std::string> recents() const { return recentKeys; }
    // The search is case-sensitive and matches anywhere in the name.
    bool matches(const Item& item, const std::string& search) const {
        return item.name.find(search) != std::string::npos;
    }
    // Equal dates compare false both ways, so this gives no order for ties and queryList has to
    // keep them in list order.
    bool less(Order order, const Item& a, const Item& b) const {
        return order == Order::name ? a.name < b.name : a.date < b.date;
    }
};

using Keys = std::vector<std::string>;

// alpha, echo and bravo share date 2 and stand here out of name order, so a sort by date shows
// whether ties keep this order. Reordering the entries changes the expected results below.
const std::vector<Item> kItems = {
    {"delta", 4, false, std::nullopt, "Lab"},      {"alpha", 2, false, "#FF9500", std::nullopt},
    {"echo", 2, true, std::nullopt, "Build"},      {"bravo", 2, false, "#34C759", "Lab"},
    {"charlie", 1, true, "#FF9500", std::nullopt},
};

// Flattens the sections, so a caller can check the keys without caring how many sections hold
// them.
Keys keysOf(const std::vector<ListSection>& sections) {
    Keys keys;
    for (const auto& section : sections)
        keys.insert(keys.end(), section.keys.begin(), section.keys.end());
    return keys;
}

TEST(ListQueryTest, FiltersSearchAndOrders) {
    // "zulu" names no item. The recents case expects bravo and delta only, so a recent key without
    // an entry is dropped.
    ItemTraits traits{{"bravo", "zulu", "delta"}};
    using Order = ItemTraits::Order;
    struct Case {
        std::string name;
        ListQueryOptions options;
        Order order;
        Keys expected;
    };
    ListQueryOptions plain;
    plain.favoritesFirst = false;
    plain.tagsFirst = false;
    ListQueryOptions favorites = plain;
    favorites.favoritesFirst = true;
    // Left at its defaults; the expected order holds only if favourites first and tags first are
    // both on by default.
    ListQueryOptions both;
    ListQueryOptions onlyFavorites = plain;
    onlyFavorites.filter = FilterType::favorites;
    ListQueryOptions recents = both;
    recents.filter = FilterType::recents;
    ListQueryOptions orange = plain;
    orange.tagColor = "#FF9500";
    ListQueryOptions search = plain;
    // "ha" occurs in alpha and in charlie, and in no other name.
    search.search = "ha";
    const std::vector<Case> cases = {
        {"by name", plain, Order::name, {"alpha", "bravo", "charlie", "delta", "echo"}},
        // Equal dates keep the list's order.
        {"stable by date", plain, Order::date, {"charlie", "alpha", "echo", "bravo", "delta"}},
        {"favourites first",
         favorites,
         Order::name,
         {"charlie", "echo", "alpha", "bravo", "delta"}},
        // Favourites, then tagged entries by tag text, then the order.
        {"favourites and tags", both, Order::name, {"charlie", "echo", "bravo", "alpha", "delta"}},
        {"favourites only", onlyFavorites, Order::date, {"charlie", "echo"}},
        {"recents keep their own order", recents, Order::name, {"bravo", "delta"}},
        {"one tag colour", orange, Order::name, {"alpha", "charlie"}},
        {"search", search, Order::name, {"alpha", "charlie"}},
    };
    for (const auto& c : cases) {
        const auto sections = queryList(kItems, traits, c.options, c.order);
        // An assertion rather than an expectation, because front() on an empty result would be
        // undefined.
        ASSERT_EQ(sections.size(), 1u) << c.name;
        EXPECT_EQ(sections.front().keys, c.expected) << c.name;
    }
}

TEST(ListQueryTest, GroupsByNameWithDefaultLastOnlyWhenUsed) {
    ItemTraits traits;
    ListQueryOptions options;
    options.grouped = true;
    options.favoritesFirst = false;
    options.tagsFirst = false;
    const auto sections = queryList(kItems, traits, options, ItemTraits::Order::name);
    EXPECT_EQ(sections, (std::vector<ListSection>{{"Build", "Build", {"echo"}},
                                                  {"Lab", "Lab", {"bravo", "delta"}},
                                                  {"", "Default", {"alpha", "charlie"}}}));
    // Only delta contains "el", so Build and Default lose all their entries and their sections
    // vanish with them.
    options.search = "el";
    EXPECT_EQ(queryList(kItems, traits, options, ItemTraits::Order::name),
              (std::vector<ListSection>{{"Lab", "Lab", {"delta"}}}));
    // Flattened first, so the check holds whether an empty list gives no section or one empty
    // section.
    EXPECT_EQ(keysOf(queryList(std::vector<Item>{}, traits, options, ItemTraits::Order::name)),
              Keys{});
}

}  // namespace
}  // namespace brennix::test
