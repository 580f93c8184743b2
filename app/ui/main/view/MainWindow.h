#pragma once

#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QStackedWidget>
#include <boost/signals2/connection.hpp>
#include <functional>

#include "library/MainWindowActions.h"
#include "ui/components/model/MenuTables.h"
#include "ui/components/model/UiContext.h"

namespace brennix {

class BrennixManager;
class MenuBinder;
class WindowRouter;

// The main window ("Control Center"): the machines of the library by name, or an empty-state
// text, under a bar of "File", "Virtual Machine", "Tools" and "Help". It registers itself in
// DockMenu when it is created, whether or not it is ever shown, and closing it only hides it.
class MainWindow : public QMainWindow, public MainWindowActions {
    Q_OBJECT
public:
    explicit MainWindow(UiContext& context, QWidget* parent = nullptr);
    ~MainWindow() override;

    BrennixManager& library() override { return library_; }

    void startVM(const std::string& name, bool select, OperationSource source) override;
    void stopVM(const std::string& name, bool select, OperationSource source) override;
    void shutdownVM(const std::string& name, bool select, OperationSource source) override;
    void pauseVM(const std::string& name, OperationSource source) override;
    void suspendVM(const std::string& name, OperationSource source) override;
    void restartVM(const std::string& name, OperationSource source) override;
    void takeSnapshot(const std::string& name) override;
    void createTemplate(const std::string& name) override;

    void openSnapshots(const std::string& name) override;
    void openConfiguration(const std::optional<std::string>& name) override;
    void openQuickCreate() override;
    void openDashboard() override;
    void openTemplates() override;
    void openSearchResult(const std::string& identifier) override;
    void showChangelog() override;
    void showWhatsNew() override;
    void openHelp(const std::string& topic) override;
    void openSettings() override;
    void openWindow(const std::string& id, const nlohmann::json& value) override;

    // Run each time the window comes on screen.
    void checkWhatsNew();

    // The names the list shows, in order (empty while the empty-state text shows).
    QStringList shownNames() const;
    QString selectedName() const;
    void setSelectedName(const QString& name);

    // The state the "Virtual Machine" menu is computed from: the selection as it is now.
    ContentMenuState menuState() const;
    MenuBinder& menus() const { return *menus_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void refreshItems();
    void select(const std::string& name);
    // Opens the window, or settings 0.5 s later when no bundles folder is chosen.
    void openWithBundlesFolder(const std::string& id, const nlohmann::json& value);
    void bindMenus();
    // Runs `action` with the selected machine; nothing without a selection.
    void withSelection(const std::function<void(const std::string&)>& action);

    UiContext& context_;
    BrennixManager& library_;
    WindowRouter& router_;
    QStackedWidget* stack_;
    QListWidget* list_;
    QWidget* emptyState_;
    MenuBinder* menus_ = nullptr;
    boost::signals2::scoped_connection itemsConnection_;
    boost::signals2::scoped_connection machinesConnection_;
};

}  // namespace brennix
