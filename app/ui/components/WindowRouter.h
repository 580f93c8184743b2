#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "library/MachineTarget.h"

namespace brennix {

class CreationSheet;

// Opens the application's windows by kind id and value. A kind that takes a value keeps at
// most one window per distinct value (JSON equality): opening it again raises that window.
// Opening a kind without its value, or a kind that takes none, makes a new window each time.
// Every opened window is shown, raised and activated. Main thread only.
class WindowRouter : public QObject {
    Q_OBJECT
public:
    // Makes a window of one kind for a value (none: opened without one). The router owns
    // nothing: windows that should go away on close set Qt::WA_DeleteOnClose themselves.
    using Factory = std::function<QWidget*(const std::optional<nlohmann::json>& value)>;

    explicit WindowRouter(QObject* parent = nullptr);

    // Replaces the factory of a kind. Kinds of windowKinds() that have none get a WindowFrame.
    void setFactory(const std::string& id, Factory factory);

    // Makes a sheet of one kind for a value over `parent` (none: a window of its own); none
    // for a value it cannot use. A sheet that works on a machine is handed the machine its
    // opener holds (`machine`), never a name in the value: a sheet of a machine opened without
    // one is refused.
    using SheetFactory = std::function<CreationSheet*(
        const std::optional<MachineTarget>& machine, const nlohmann::json& value, QWidget* parent)>;
    void setSheetFactory(const std::string& id, SheetFactory factory);
    // Makes a new sheet, window-modal over `parent`'s window, and opens it; it is deleted when
    // it closes. None for an unknown id or a value the sheet refuses.
    CreationSheet* openSheet(const std::string& id, const nlohmann::json& value, QWidget* parent);
    // The same, for a sheet that works on `machine`.
    CreationSheet* openSheet(const std::string& id, const MachineTarget& machine,
                             const nlohmann::json& value, QWidget* parent);
    // The ids of the sheets that have a factory.
    std::vector<std::string> sheetKinds() const;

    // None for an id that is not a window kind.
    QWidget* open(const std::string& id);
    QWidget* open(const std::string& id, const nlohmann::json& value);
    // Makes the window without showing it (the main window of a hidden launch).
    QWidget* create(const std::string& id, const std::optional<nlohmann::json>& value);

    // The open window of a kind for exactly this value, if any.
    QWidget* find(const std::string& id, const nlohmann::json& value) const;
    // The open windows of a kind, in opening order.
    std::vector<QWidget*> windows(const std::string& id) const;

    static void present(QWidget& window);

signals:
    void windowOpened(QWidget* window, const QString& id);

private:
    struct Entry {
        std::string id;
        std::optional<nlohmann::json> value;
        QPointer<QWidget> window;
    };

    CreationSheet* makeSheet(const std::string& id, const std::optional<MachineTarget>& machine,
                             const nlohmann::json& value, QWidget* parent);
    QWidget* openOrRaise(const std::string& id, const std::optional<nlohmann::json>& value,
                         bool show);
    void forget(QObject* window);

    std::map<std::string, Factory> factories_;
    std::map<std::string, SheetFactory> sheetFactories_;
    std::vector<Entry> entries_;
};

}  // namespace brennix
