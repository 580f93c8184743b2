/*
 * Turns ids into windows and sheets through two separate maps of factories. Both open and create
 * go through openOrRaise, which checks the kind, looks for a window with the same value and
 * otherwise builds, records and announces a new one. The records hold weak pointers: find and
 * windows skip those whose window is gone, and the destroyed signal removes them. Sheets go
 * through makeSheet and are not recorded, so no earlier sheet is looked up or raised.
 */
#include "ui/components/WindowRouter.h"

#include <algorithm>

#include "ui/components/WindowFrame.h"
#include "ui/components/WindowKinds.h"
#include "ui/sheets/view/CreationSheet.h"

namespace brennix {

WindowRouter::WindowRouter(QObject* parent) : QObject(parent) {}

void WindowRouter::setFactory(const std::string& id, Factory factory) {
    factories_[id] = std::move(factory);
}

void WindowRouter::setSheetFactory(const std::string& id, SheetFactory factory) {
    sheetFactories_[id] = std::move(factory);
}

CreationSheet* WindowRouter::openSheet(const std::string& id, const nlohmann::json& value,
                                       QWidget* parent) {
    return makeSheet(id, std::nullopt, value, parent);
}

CreationSheet* WindowRouter::openSheet(const std::string& id, const MachineTarget& machine,
                                       const nlohmann::json& value, QWidget* parent) {
    return makeSheet(id, machine, value, parent);
}

std::vector<std::string> WindowRouter::sheetKinds() const {
    std::vector<std::string> kinds;
    for (const auto& [id, factory] : sheetFactories_) {
        // An empty factory can be stored under an id, so having a key is not enough; makeSheet
        // makes the same test. The ids come out in the map's sorted order.
        if (factory) kinds.push_back(id);
    }
    return kinds;
}

CreationSheet* WindowRouter::makeSheet(const std::string& id,
                                       const std::optional<MachineTarget>& machine,
                                       const nlohmann::json& value, QWidget* parent) {
    const auto factory = sheetFactories_.find(id);
    if (factory == sheetFactories_.end() || !factory->second) return nullptr;
    CreationSheet* sheet =
        factory->second(machine, value, parent != nullptr ? parent->window() : nullptr);
    if (sheet == nullptr) return nullptr;
    // The sheet deletes itself on closing, so a caller that keeps the returned pointer needs a
    // QPointer or must drop it by then.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(parent != nullptr ? Qt::WindowModal : Qt::NonModal);
    sheet->open();
    return sheet;
}

QWidget* WindowRouter::open(const std::string& id) { return openOrRaise(id, std::nullopt, true); }

QWidget* WindowRouter::open(const std::string& id, const nlohmann::json& value) {
    return openOrRaise(id, value, true);
}

QWidget* WindowRouter::create(const std::string& id, const std::optional<nlohmann::json>& value) {
    return openOrRaise(id, value, false);
}

QWidget* WindowRouter::find(const std::string& id, const nlohmann::json& value) const {
    for (const auto& entry : entries_) {
        // A window that was closed but not deleted still matches, so opening its value again shows
        // that same window. JSON equality compares numbers by value: 1 and 1.0 mean the same
        // window. Entries without a value never match.
        if (entry.window && entry.id == id && entry.value && *entry.value == value) {
            return entry.window;
        }
    }
    return nullptr;
}

std::vector<QWidget*> WindowRouter::windows(const std::string& id) const {
    std::vector<QWidget*> result;
    for (const auto& entry : entries_) {
        if (entry.window && entry.id == id) result.push_back(entry.window);
    }
    return result;
}

void WindowRouter::present(QWidget& window) {
    // No window opens larger than the screen it opens on.
    WindowFrame::keepOnScreen(window);
    window.show();
    // Once shown, the frame the window got is known.
    WindowFrame::keepOnScreen(window);
    window.raise();
    window.activateWindow();
}

QWidget* WindowRouter::openOrRaise(const std::string& id,
                                   const std::optional<nlohmann::json>& value, bool show) {
    const WindowKind* kind = findWindowKind(id);
    // The kind table decides first: a factory registered under an id that is not in it is never
    // called.
    if (kind == nullptr) return nullptr;
    // A kind without a value ignores one it is given.
    const std::optional<nlohmann::json> key = kind->takesValue ? value : std::nullopt;
    if (key) {
        if (QWidget* existing = find(id, *key)) {
            // With show false an existing window is returned as it stands, neither shown nor
            // raised.
            if (show) present(*existing);
            return existing;
        }
    }

    QWidget* window = nullptr;
    if (auto factory = factories_.find(id); factory != factories_.end() && factory->second) {
        window = factory->second(key);
    } else {
        window = new WindowFrame(*kind, key);
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    // A factory may decline by returning null; nothing is recorded or announced then.
    if (window == nullptr) return nullptr;

    // The order matters: the entry is stored before the signal, so a slot can already find the
    // window through find or windows, and the signal comes before present, so a slot connected
    // directly can still prepare the window before it is shown.
    entries_.push_back(Entry{id, key, window});
    connect(window, &QObject::destroyed, this, &WindowRouter::forget);
    emit windowOpened(window, QString::fromStdString(id));
    if (show) present(*window);
    return window;
}

// Runs while the window is being destroyed, so the pointer is only compared, never used. QPointers
// are cleared before destroyed is emitted, which is why entries that read null are removed as
// well.
void WindowRouter::forget(QObject* window) {
    std::erase_if(entries_, [window](const Entry& entry) {
        return entry.window.isNull() || entry.window.data() == window;
    });
}

}  // namespace brennix
