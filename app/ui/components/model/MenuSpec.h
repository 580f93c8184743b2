#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"

namespace brennix {

// One entry of a menu as the tables compute it. `key` is one character used with Ctrl (an
// upper-case letter adds Shift); `sequence`, when set, is a whole shortcut in Qt's portable text
// ("Ctrl+Alt+V") and wins over `key`. Items made from lists carry their index or device id in
// `data`. Unset `enabled`/`checked` leave the item enabled (while bound) and not checkable.
struct MenuItemSpec {
    std::string id;
    std::string title;
    std::string key;
    std::string symbol;
    bool separator = false;
    std::optional<bool> enabled;
    std::optional<bool> checked;
    std::optional<std::uint64_t> data;
    std::string sequence;
    // Why the entry is disabled, shown as its tool tip and status tip; empty for none.
    std::string toolTip;

    bool operator==(const MenuItemSpec&) const = default;

    static MenuItemSpec item(std::string id, std::string title, std::string key,
                             std::string symbol) {
        MenuItemSpec spec;
        spec.id = std::move(id);
        spec.title = std::move(title);
        spec.key = std::move(key);
        spec.symbol = std::move(symbol);
        return spec;
    }
    static MenuItemSpec separatorItem() {
        MenuItemSpec spec;
        spec.separator = true;
        return spec;
    }
};

// Whether the entries gated on `allowed` are listed: when it allows them, and when it could not
// be told (they are then disabled, saying why).
inline bool gateOffers(const common::StoredRead<bool>& allowed) {
    return !allowed || allowed.value();
}

// Lets `add` add its entries to `items` when `allowed` offers them; when that could not be
// told, the entries it added are disabled, each saying why as its tip.
template <class Add>
void addGated(std::vector<MenuItemSpec>& items, const common::StoredRead<bool>& allowed,
              Add&& add) {
    if (!gateOffers(allowed)) return;
    const std::size_t first = items.size();
    add();
    if (allowed) return;
    for (std::size_t index = first; index < items.size(); ++index) {
        if (items[index].separator) continue;
        items[index].enabled = false;
        items[index].toolTip = allowed.message();
    }
}

// One top-level menu of a window's bar. A menu that `rebuildOnShow` is computed again each time
// it opens.
struct MenuSpec {
    std::string title;
    std::vector<MenuItemSpec> items;
    bool rebuildOnShow = false;

    bool operator==(const MenuSpec&) const = default;
};

}  // namespace brennix
