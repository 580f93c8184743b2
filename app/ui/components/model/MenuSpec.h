#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// One top-level menu of a window's bar. A menu that `rebuildOnShow` is computed again each time
// it opens.
struct MenuSpec {
    std::string title;
    std::vector<MenuItemSpec> items;
    bool rebuildOnShow = false;

    bool operator==(const MenuSpec&) const = default;
};

}  // namespace brennix
