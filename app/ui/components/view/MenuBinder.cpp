/*
 * Turns menu descriptions from a source callback into menus and actions on a window's bar, and
 * passes triggered actions to handlers bound by menu title and id. rebuild asks the source for all
 * tables, fills one menu for each and then assigns the shortcuts; a menu marked for it is filled
 * again each time it is about to show. Menus, entries and handlers stay in their maps between
 * rebuilds, so an item that disappears is only marked as not shown. Bind handlers before
 * rebuilding, because the enabled state is worked out while a menu is filled.
 */
#include "ui/components/view/MenuBinder.h"

#include <QMenuBar>
#include <set>

#include "ui/components/view/SymbolIcon.h"

namespace brennix {

// The window is also the QObject parent and deletes the binder with its other children, which is
// why a plain reference to it is enough. The bar is not touched until the first rebuild.
MenuBinder::MenuBinder(QMainWindow& window, Source source)
    : QObject(&window), window_(window), source_(std::move(source)) {
    setObjectName("menuBinder");
}

// The newline keeps different pairs apart: joined directly, "Edit" with "orOpen" and "Editor" with
// "Open" would share a key. The title comes first, so a prefix search stays within one menu.
std::string MenuBinder::entryKey(const std::string& menuTitle, const std::string& id) {
    return menuTitle + '\n' + id;
}

// Binding the same pair again replaces its handler. Neither this nor unbind touches the actions on
// the bar: their enabled state follows at the next fill, while a trigger looks up the handler
// afresh.
void MenuBinder::bind(const std::string& menuTitle, const std::string& id, Handler handler) {
    handlers_[entryKey(menuTitle, id)] = std::move(handler);
}

void MenuBinder::unbind(const std::string& menuTitle, const std::string& id) {
    handlers_.erase(entryKey(menuTitle, id));
}

// An exact binding wins over a wildcard. Wildcards are tried in key order and the first match is
// taken, so of "S*" and "Serial*" the shorter one gets "Serial2", as '*' sorts before letters. The
// pointer refers into the map and holds until that binding is removed.
const MenuBinder::Handler* MenuBinder::handlerFor(const std::string& menuTitle,
                                                  const std::string& id) const {
    if (auto found = handlers_.find(entryKey(menuTitle, id)); found != handlers_.end()) {
        return &found->second;
    }
    for (const auto& [key, handler] : handlers_) {
        if (key.empty() || key.back() != '*') continue;
        const std::string prefix = key.substr(0, key.size() - 1);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (entryKey(menuTitle, id).rfind(prefix, 0) == 0) return &handler;
    }
    return nullptr;
}

QKeySequence MenuBinder::keySequence(const MenuItemSpec& item) {
    // A sequence written out in full takes precedence over the one-character key.
    if (!item.sequence.empty()) {
        return QKeySequence::fromString(QString::fromStdString(item.sequence),
                                        QKeySequence::PortableText);
    }
    // The size counts bytes, so a character that takes several bytes in UTF-8 gives no shortcut.
    if (item.key.size() != 1) return {};
    const char key = item.key[0];
    if (key >= 'A' && key <= 'Z') {
        // Qt numbers its letter keys consecutively, so the distance from 'A' finds the key: 'C' is
        // 2 further on, which gives Ctrl+Shift+C.
        return QKeySequence(QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier,
                                            Qt::Key(Qt::Key_A + (key - 'A'))));
    }
    if (key >= 'a' && key <= 'z') {
        return QKeySequence(QKeyCombination(Qt::ControlModifier, Qt::Key(Qt::Key_A + (key - 'a'))));
    }
    return QKeySequence(QString("Ctrl+") + QChar(key));
}

// Menus are reused by title, and a new one is made when the old one was deleted elsewhere and its
// QPointer is null. `rebuildOnShow` counts only when the menu is made; a later table with the same
// title does not change it.
QMenu* MenuBinder::menuFor(const std::string& title, bool rebuildOnShow) {
    if (auto found = menus_.find(title); found != menus_.end() && found->second) {
        return found->second;
    }
    auto* menu = new QMenu(QString::fromStdString(title), &window_);
    menu->setObjectName(QString::fromStdString(title));
    if (rebuildOnShow) {
        connect(menu, &QMenu::aboutToShow, this, [this, title] { refreshOnShow(title); });
    }
    menus_[title] = menu;
    return menu;
}

void showMenuItemTip(QMenu& menu, QAction& action, const MenuItemSpec& item) {
    // An action without a tip of its own shows its text.
    action.setToolTip(QString::fromStdString(item.toolTip.empty() ? item.title : item.toolTip));
    action.setStatusTip(QString::fromStdString(item.toolTip));
    // QMenu hides the tooltips of its actions unless this is set. One item with a tip turns it on
    // for the whole menu, and the others then show their titles.
    if (!item.toolTip.empty()) menu.setToolTipsVisible(true);
}

void MenuBinder::fill(QMenu& menu, const MenuSpec& spec) {
    // Actions belong to the binder, so clearing the menu drops only its separators.
    menu.clear();
    // All entries of this menu start as not shown, and the loop below marks those the table still
    // has. The rest keep their QAction for a later return, but triggers and lookups ignore them.
    for (auto& [key, entry] : entries_) {
        if (entry.menuTitle == spec.title) entry.shown = false;
    }
    for (const auto& item : spec.items) {
        if (item.separator) {
            menu.addSeparator();
            continue;
        }
        Entry& entry = entries_[entryKey(spec.title, item.id)];
        if (entry.action == nullptr) {
            entry.action = new QAction(this);
            entry.action->setObjectName(QString::fromStdString(item.id));
            entry.action->setIcon(SymbolIcon::icon(QString::fromStdString(item.symbol)));
            entry.action->setShortcutContext(Qt::WindowShortcut);
            const std::string key = entryKey(spec.title, item.id);
            // The closure holds the key and looks up the entry when triggered, so it works with
            // the spec of the latest fill.
            connect(entry.action, &QAction::triggered, this, [this, key] {
                const auto found = entries_.find(key);
                if (found == entries_.end() || !found->second.shown) return;
                const Entry& current = found->second;
                if (const Handler* handler = handlerFor(current.menuTitle, current.spec.id)) {
                    // A copy: the handler may rebuild the bar, which changes the entry.
                    const MenuItemSpec spec = current.spec;
                    (*handler)(spec);
                }
            });
        }
        entry.spec = item;
        entry.menuTitle = spec.title;
        entry.shown = true;
        QAction& action = *entry.action;
        action.setText(QString::fromStdString(item.title));
        // An item without a checked value gets no tick at all, while false gives an empty one. Qt
        // flips the tick itself when the action is triggered; the next fill sets it from the table
        // again.
        action.setCheckable(item.checked.has_value());
        if (item.checked) action.setChecked(*item.checked);
        action.setData(item.data ? QVariant::fromValue<qulonglong>(*item.data) : QVariant());
        action.setEnabled(handlerFor(spec.title, item.id) != nullptr &&
                          item.enabled.value_or(true));
        showMenuItemTip(menu, action, item);
        menu.addAction(&action);
    }
}

void MenuBinder::rebuild() {
    const std::vector<MenuSpec> specs = source_ ? source_() : std::vector<MenuSpec>{};
    QMenuBar* bar = window_.menuBar();
    // Only the menus placed by the last rebuild leave the bar. Their QMenu objects stay in
    // `menus_` and are used again.
    for (const auto& title : order_) {
        if (auto found = menus_.find(title); found != menus_.end() && found->second) {
            bar->removeAction(found->second->menuAction());
        }
    }
    order_.clear();
    // fill resets only the menus it is given, so this also covers a menu whose whole table is
    // gone.
    for (auto& [key, entry] : entries_) entry.shown = false;
    for (const auto& spec : specs) {
        QMenu* menu = menuFor(spec.title, spec.rebuildOnShow);
        fill(*menu, spec);
        bar->addMenu(menu);
        order_.push_back(spec.title);
    }
    assignShortcuts();
}

// Asks the source for every table but refills just the menu about to show; the bar and its order
// stay as they are. The shortcuts are assigned again because the new items may bring or free some.
void MenuBinder::refreshOnShow(const std::string& title) {
    if (!source_) return;
    for (const auto& spec : source_()) {
        if (spec.title != title) continue;
        if (QMenu* menu = this->menu(title)) fill(*menu, spec);
        assignShortcuts();
        return;
    }
}

void MenuBinder::assignShortcuts() {
    std::set<QKeySequence> used;
    QMenuBar* bar = window_.menuBar();
    std::set<QMenu*> ours;
    for (const auto& title : order_) ours.insert(menu(title));
    // The menus the binder does not manage come first and keep their shortcuts.
    for (QAction* top : bar->actions()) {
        QMenu* menu = top->menu();
        if (menu == nullptr || ours.count(menu) != 0) continue;
        for (QAction* action : menu->actions()) {
            if (!action->shortcut().isEmpty()) used.insert(action->shortcut());
        }
    }
    for (const auto& title : order_) {
        QMenu* menu = this->menu(title);
        if (menu == nullptr) continue;
        for (QAction* action : menu->actions()) {
            if (action->isSeparator()) continue;
            // An action carries only its item id, which two menus may share, so the entry is found
            // by comparing pointers.
            const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
                return e.second.action == action;
            });
            if (found == entries_.end()) continue;
            const QKeySequence sequence = keySequence(found->second.spec);
            if (sequence.isEmpty() || used.count(sequence) != 0) {
                // The loser's shortcut is cleared, as it may still hold the sequence from an
                // earlier round. With two items on the key "n", the first in bar order gets Ctrl+N
                // and the second none.
                action->setShortcut(QKeySequence());
                continue;
            }
            used.insert(sequence);
            action->setShortcut(sequence);
        }
    }
}

std::vector<QMenu*> MenuBinder::menus() const {
    std::vector<QMenu*> result;
    for (const auto& title : order_) result.push_back(menu(title));
    return result;
}

QMenu* MenuBinder::menu(const std::string& title) const {
    const auto found = menus_.find(title);
    return found != menus_.end() ? found->second.data() : nullptr;
}

QAction* MenuBinder::action(const std::string& menuTitle, const std::string& id) const {
    const auto found = entries_.find(entryKey(menuTitle, id));
    if (found == entries_.end() || !found->second.shown) return nullptr;
    return found->second.action;
}

}  // namespace brennix
