#pragma once

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/components/model/MenuSpec.h"

namespace brennix {

// Gives `action` the tip of the entry it shows: why it is disabled, as its tool tip (shown in
// `menu`) and status tip; an entry without one shows its text as its tool tip.
void showMenuItemTip(QMenu& menu, QAction& action, const MenuItemSpec& item);

// Turns a window's menu tables into its own menu bar. Menus already on the bar when the binder
// is made (the "File" menu) stay first. Each item id keeps one QAction for the window's life:
// a rebuild sets its title, shortcut, enabled and checked state and data again and only makes
// new separators. An item whose id has no handler shows disabled.
//
// Shortcuts: a one-character key is Ctrl+key, an upper-case letter Ctrl+Shift+letter, in the
// window's context. When the bar holds one sequence twice only the first item in bar order keeps
// it (Qt ignores both of two equal shortcuts in one window). Main thread.
class MenuBinder : public QObject {
    Q_OBJECT
public:
    using Source = std::function<std::vector<MenuSpec>()>;
    using Handler = std::function<void(const MenuItemSpec& item)>;

    MenuBinder(QMainWindow& window, Source source);

    // Runs `handler` for the item `id` of the menu titled `menuTitle`. An id that ends in "*"
    // binds every id with that prefix (items made from lists: "Serial*").
    void bind(const std::string& menuTitle, const std::string& id, Handler handler);
    void unbind(const std::string& menuTitle, const std::string& id);

    // Computes the tables again and rebuilds the bar.
    void rebuild();

    QMainWindow& window() const { return window_; }
    // The menus on the bar, in order (those of the binder only).
    std::vector<QMenu*> menus() const;
    QMenu* menu(const std::string& title) const;
    // The item's action while it is on the bar; none otherwise.
    QAction* action(const std::string& menuTitle, const std::string& id) const;
    // The shortcut an item key stands for (empty for none).
    static QKeySequence keySequence(const MenuItemSpec& item);

private:
    struct Entry {
        QAction* action = nullptr;
        MenuItemSpec spec;
        std::string menuTitle;
        bool shown = false;
    };

    QMenu* menuFor(const std::string& title, bool rebuildOnShow);
    void fill(QMenu& menu, const MenuSpec& spec);
    void refreshOnShow(const std::string& title);
    void assignShortcuts();
    const Handler* handlerFor(const std::string& menuTitle, const std::string& id) const;
    static std::string entryKey(const std::string& menuTitle, const std::string& id);

    QMainWindow& window_;
    Source source_;
    std::map<std::string, QPointer<QMenu>> menus_;
    std::vector<std::string> order_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, Handler> handlers_;
};

}  // namespace brennix
