#pragma once

#include <QBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/EnumText.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/SectionedItemView.h"
#include "ui/components/view/SmallViews.h"

namespace brennix {

// What `addListSearchAndControls` made.
struct ListSearchAndControls {
    QWidget* searchBar;
    QLineEdit* searchField;
    ControlBar* controlBar;
};

// Adds a list window's search bar and, centred under it, its control bar to `layout`, bound to
// `model`: the field sets the search text; the bar's sort, tag colour, search and extras
// buttons set the model's sort (read from the bar's text by `parseSort`) and tag filter and
// flip the two settings. `Model` offers `setSearchText`, `sortOption`, `setSortOption`,
// `selectTagColorFilter` and `selectedTagColor`.
template <typename Model, typename ParseSort>
ListSearchAndControls addListSearchAndControls(QBoxLayout& layout, QWidget& parent, Model& model,
                                               const ControlBarSpec& spec, SettingsKeys& settings,
                                               const SettingKey<bool>& showSearchBar,
                                               const SettingKey<bool>& showExtras,
                                               ParseSort parseSort) {
    auto* searchBar = new ListSearchBar(&parent);
    QLineEdit* field = searchBar->field();
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(8, 0, 8, 4);
    searchRow->addWidget(searchBar);
    layout.addLayout(searchRow);
    QObject::connect(field, &QLineEdit::textChanged, &model,
                     [&model](const QString& text) { model.setSearchText(text); });

    auto* controlBar = new ControlBar(spec, settings, &parent);
    controlBar->setCurrentSort(std::string(toText(model.sortOption())));
    auto* controlRow = new QHBoxLayout;
    controlRow->addStretch();
    controlRow->addWidget(controlBar);
    controlRow->addStretch();
    layout.addLayout(controlRow);
    QObject::connect(controlBar, &ControlBar::sortChosen, &model,
                     [&model, parseSort](const QString& raw) {
                         if (const auto option = parseSort(raw.toStdString())) {
                             model.setSortOption(*option);
                         }
                     });
    QObject::connect(controlBar, &ControlBar::tagColorChosen, &model,
                     [&model](const std::optional<QString>& color) {
                         model.selectTagColorFilter(tagColorName(color));
                     });
    const auto flip = [&settings](const SettingKey<bool>& key) {
        return [&settings, key] { settings.set(key, !settings.value(key)); };
    };
    QObject::connect(controlBar, &ControlBar::searchToggled, &model, flip(showSearchBar));
    QObject::connect(controlBar, &ControlBar::extrasToggled, &model, flip(showExtras));
    return {searchBar, field, controlBar};
}

// The same for a model whose sort option has a text table.
template <typename Model>
ListSearchAndControls addListSearchAndControls(QBoxLayout& layout, QWidget& parent, Model& model,
                                               const ControlBarSpec& spec, SettingsKeys& settings,
                                               const SettingKey<bool>& showSearchBar,
                                               const SettingKey<bool>& showExtras) {
    using Sort = std::decay_t<decltype(model.sortOption())>;
    return addListSearchAndControls(layout, parent, model, spec, settings, showSearchBar,
                                    showExtras,
                                    [](std::string_view text) { return fromText<Sort>(text); });
}

// A click, a double click and a keyboard move in `items` select the item in `model`; a context
// menu request pops up the menu `makeMenu(name)` builds for it, deleted once closed.
template <typename Model, typename MakeMenu>
void bindListItemSelection(SectionedItemView& items, Model& model, MakeMenu makeMenu) {
    const auto select = [&model](const QString& key) { model.setSelectedItem(key.toStdString()); };
    QObject::connect(&items, &SectionedItemView::clicked, &model,
                     [select](const QString& key, Qt::KeyboardModifiers) { select(key); });
    QObject::connect(&items, &SectionedItemView::doubleClicked, &model, select);
    QObject::connect(&items, &SectionedItemView::currentMoved, &model,
                     [select](const QString& key, Qt::KeyboardModifiers) { select(key); });
    QObject::connect(&items, &SectionedItemView::contextMenuRequested, &model,
                     [makeMenu](const QString& key, const QPoint& position) {
                         QMenu* menu = makeMenu(key.toStdString());
                         menu->setAttribute(Qt::WA_DeleteOnClose);
                         menu->popup(position);
                     });
}

// Shows or hides a list window's search bar and tells the control bar. Shown, the field takes
// the focus after `focusDelayMs`; hidden, the search ends and `items` takes the focus instead.
inline void showListSearchBar(const ListSearchAndControls& parts, QWidget& items, bool shown,
                              int focusDelayMs) {
    parts.searchBar->setVisible(shown);
    parts.controlBar->setSearchShown(shown);
    QPointer<QWidget> bar(parts.searchBar);
    QPointer<QLineEdit> field(parts.searchField);
    QPointer<QWidget> list(&items);
    if (shown) {
        QTimer::singleShot(focusDelayMs, &items, [bar, field] {
            if (bar && field && bar->isVisible()) field->setFocus();
        });
    } else {
        parts.searchField->clear();
        QTimer::singleShot(focusDelayMs, &items, [list] {
            if (list) list->setFocus();
        });
    }
}

// Binds the items of a list window's menu `menu` to actions: `always` runs its action as is,
// `onSelection` runs it on the selected item of `model` and does nothing without one.
template <typename Model>
struct ListMenuBindings {
    MenuBinder& menus;
    std::string menu;
    Model& model;

    void always(const std::string& id, std::function<void()> action) const {
        menus.bind(menu, id,
                   [action = std::move(action)](const MenuItemSpec&) { action(); });
    }
    void onSelection(const std::string& id,
                     std::function<void(const std::string&)> action) const {
        always(id, [&model = model, action = std::move(action)] {
            if (const auto selected = model.selectedItem()) action(*selected);
        });
    }
};

// Adds `text` with `symbol` to a list window's context menu of the item `key`: a choice selects
// the item in `model` first (unless `select` is false) and then runs `action`.
template <typename Model>
QAction* addListContextItem(QMenu& menu, Model& model, const std::string& key, const QString& text,
                            const QString& symbol, std::function<void()> action,
                            bool select = true) {
    QAction* item = makeContextMenuItem(
        [&model, key, action = std::move(action), select] {
            if (select) model.setSelectedItem(key);
            action();
        },
        symbol, text, &menu);
    menu.addAction(item);
    return item;
}

}  // namespace brennix
