#pragma once

#include <QBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <optional>
#include <string>

#include "model/EnumText.h"
#include "ui/components/model/SettingsKeys.h"
#include "ui/components/view/ControlBar.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/SectionedItemView.h"

namespace brennix {

// What `addListSearchAndControls` made.
struct ListSearchAndControls {
    QWidget* searchBar;
    QLineEdit* searchField;
    ControlBar* controlBar;
};

// Adds a list window's search bar and, centred under it, its control bar to `layout`, bound to
// `model`: the field sets the search text; the bar's sort, tag colour, search and extras
// buttons set the model's sort and tag filter and flip the two settings. `Model` offers
// `setSearchText`, `sortOption`, `setSortOption`, `selectTagColorFilter` and
// `selectedTagColor`.
template <typename Model>
ListSearchAndControls addListSearchAndControls(QBoxLayout& layout, QWidget& parent, Model& model,
                                               const ControlBarSpec& spec, SettingsKeys& settings,
                                               const SettingKey<bool>& showSearchBar,
                                               const SettingKey<bool>& showExtras) {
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
    using Sort = std::decay_t<decltype(model.sortOption())>;
    QObject::connect(controlBar, &ControlBar::sortChosen, &model, [&model](const QString& raw) {
        if (const auto option = fromText<Sort>(raw.toStdString())) model.setSortOption(*option);
    });
    QObject::connect(controlBar, &ControlBar::tagColorChosen, &model,
                     [&model, controlBar](const std::optional<QString>& color) {
                         model.selectTagColorFilter(color ? std::optional(color->toStdString())
                                                          : std::nullopt);
                         controlBar->setTagColorFiltered(model.selectedTagColor().has_value());
                     });
    const auto flip = [&settings](const SettingKey<bool>& key) {
        return [&settings, key] { settings.set(key, !settings.value(key)); };
    };
    QObject::connect(controlBar, &ControlBar::searchToggled, &model, flip(showSearchBar));
    QObject::connect(controlBar, &ControlBar::extrasToggled, &model, flip(showExtras));
    return {searchBar, field, controlBar};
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

}  // namespace brennix
