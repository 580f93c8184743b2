#pragma once

#include <QMainWindow>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

class QDateEdit;
class QLabel;
class QLineEdit;
class QAction;
class QListWidget;
class QStackedWidget;
class QToolButton;

namespace brennix {

class IconButtonView;
class LogManager;
class LogViewModel;
struct UiContext;
class WindowRouter;

// The records of one name: type toggles, the date range, the search field, "Export" and the
// list of records, newest first, each with a red (error) or blue (info) dot, the message and
// its time.
class LogListView : public QWidget {
    Q_OBJECT
public:
    LogListView(LogViewModel& model, UiContext& context, LogManager& log,
                QWidget* parent = nullptr);

    // Shows the records of `vmName`.
    void setName(const std::string& vmName);
    const std::string& name() const { return vmName_; }

    QLabel* title() const { return title_; }
    QToolButton* infoToggle() const { return info_; }
    QToolButton* errorToggle() const { return error_; }
    QDateEdit* fromPicker() const { return from_; }
    QDateEdit* toPicker() const { return to_; }
    QLineEdit* searchField() const { return search_; }
    QListWidget* list() const { return list_; }
    // The proposed file name of an export.
    std::string exportFileName() const { return vmName_ + "_logs.txt"; }

    // "Export": asks for a file and writes the listed records to it.
    void exportLogs();
    // Redraws the rows from the model.
    void reload();

private:
    void showDates();

    LogViewModel& model_;
    UiContext& context_;
    LogManager& log_;
    std::string vmName_;
    QLabel* title_ = nullptr;
    QToolButton* info_ = nullptr;
    QToolButton* error_ = nullptr;
    QDateEdit* from_ = nullptr;
    QDateEdit* to_ = nullptr;
    QLineEdit* search_ = nullptr;
    QListWidget* list_ = nullptr;
};

// "Logs": the names that occur in the application log beside the selected name's records, with
// the toolbar's Delete Logs (while a name is selected), Refresh Logs and Help.
class LogsView : public QMainWindow {
    Q_OBJECT
public:
    static constexpr const char* kWindowId = "logs-view";

    // `log` is the application log (the process's one in the application).
    LogsView(UiContext& context, LogManager& log, QWidget* parent = nullptr);
    // With the date texts' locale and zone given (tests).
    LogsView(UiContext& context, LogManager& log, const std::string& locale,
             const std::string& zone, QWidget* parent = nullptr);

    LogViewModel& model() { return *model_; }
    QListWidget* sidebar() const { return sidebar_; }
    LogListView* listView() const { return listView_; }
    IconButtonView* deleteButton() const { return delete_; }
    // Whether the toolbar shows "Delete Logs".
    bool showsDeleteButton() const;
    // The names the sidebar lists, in order.
    std::vector<std::string> sidebarNames() const;
    // Whether the detail shows no records: "Select a VM", no log entries yet, or why the log
    // does not read.
    bool showsEmptyState() const;
    // Selects a name in the sidebar, as a click does.
    void selectName(const std::string& name);

    // The toolbar's actions.
    void refreshLogs();
    void confirmDeleteLogs();
    void openHelp();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void init(UiContext& context, LogManager& log);
    void fillSidebar();
    void followSelection();
    // Shows what the last load said: lines left out, no entries yet, or why the log did not
    // read.
    void showLoadState();

    UiContext& context_;
    LogManager& log_;
    LogViewModel* model_ = nullptr;
    QListWidget* sidebar_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    // The detail's page without records, and the state it was made for.
    QWidget* emptyState_ = nullptr;
    QString emptyStateShown_;
    QLabel* undecodable_ = nullptr;
    LogListView* listView_ = nullptr;
    IconButtonView* delete_ = nullptr;
    QAction* deleteAction_ = nullptr;
};

// Gives the router the "logs-view" window over the process's log.
void registerLogWindows(WindowRouter& router, UiContext& context);

}  // namespace brennix
