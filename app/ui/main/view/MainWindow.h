#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "library/MainWindowActions.h"
#include "ui/components/model/MenuTables.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/Popover.h"
#include "ui/main/model/MachineContextMenu.h"
#include "ui/main/model/MachineRowState.h"
#include "ui/main/model/MainWindowModel.h"
#include "ui/main/model/VMExtras.h"
#include "ui/settings/view/OnboardingSheet.h"

class QLineEdit;
class QMenu;
class QToolBar;

namespace brennix {

struct ArchiveResult;
class BatchBar;
class BusySheet;
class CloneSheet;
class PasswordLockSheet;
class RenameSheet;
class DailyScheduler;
class BrennixManager;
class ControlBar;
class ExtrasPass;
class GroupHeader;
class MenuBinder;
class SectionedItemView;
class WindowRouter;

// The main window ("Control Center"): the machines of the library as a list or a grid, in
// group sections when asked, with the toolbar of the selection, the search bar, the batch bar
// of a multiple selection and the control bar, under a bar of "File", "Virtual Machine",
// "Tools" and "Help". It registers itself in DockMenu when it is created, whether or not it is
// ever shown. It is never closed: a close request minimizes it ("minimizeOnClose") or asks
// whether to quit.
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
    // The same for the machine a menu or job was opened on (the named ones above act on the
    // machine that bears the name now).
    void startVM(const MachineTarget& target, bool select, OperationSource source);
    void stopVM(const MachineTarget& target, bool select, OperationSource source);
    void shutdownVM(const MachineTarget& target, bool select, OperationSource source);
    void pauseVM(const MachineTarget& target, OperationSource source);
    void suspendVM(const MachineTarget& target, OperationSource source);
    void restartVM(const MachineTarget& target, OperationSource source);
    void takeSnapshot(const std::string& name) override;
    void createTemplate(const std::string& name) override;
    void cloneVM(const std::string& name) override;
    void showRename(const std::string& name) override;
    // Renames the machine the rename sheet was opened for and reports the library's message;
    // the selection follows a successful rename.
    void renameMachine(const std::string& name, const std::string& newName,
                       const std::optional<common::UUID>& identity);
    // Selects the machine and asks for its password over the window (an open prompt is raised).
    // Once the right password is given the machine is logged and marked unlocked and the list
    // reads its run states again; "Cancel" changes nothing.
    void showUnlock(const std::string& name) override;
    // The open rename, clone and password sheets, if any.
    RenameSheet* renameSheet() const;
    CloneSheet* cloneSheet() const;
    PasswordLockSheet* passwordSheet() const;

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
    // The walkthrough as a sheet over this window; an open one is raised.
    void showOnboarding() override;
    void openWindow(const std::string& id, const nlohmann::json& value) override;

    // Plans the day's scheduled starts and shutdowns again (nothing while the scheduler is
    // switched off).
    void setupScheduler();
    DailyScheduler& scheduler() const { return *scheduler_; }

    // Once, when the window is made, shown or not (a hidden launch never shows it): each machine
    // asking for an automatic start (and not password protected) is started after its delay,
    // without selecting it, and the day's schedule is planned; both once the configurations
    // being read at start-up are in.
    void queueAutomaticStarts();
    // "Are you sure you want to quit?"; OK asks the application to quit (by its quit rules).
    void askToQuit();

    // Run each time the window comes on screen.
    void checkWhatsNew();
    // Without a bundles folder: half a second after the window shows, the walkthrough when it
    // was never finished, else the settings window, where a folder can be chosen.
    static constexpr int kFirstRunDelayMs = 500;
    void scheduleFirstRunCheck();
    OnboardingSheet* onboardingSheet() const { return onboarding_; }

    // The names the list shows, in order (empty while the empty state shows).
    QStringList shownNames() const;
    MainWindowModel& model() const { return *model_; }
    SectionedItemView& itemView() const { return *items_; }
    QToolBar* toolbar() const { return toolbar_; }
    // The toolbar's items as now shown.
    std::vector<ToolbarItemId> toolbarIds() const { return toolbarIds_; }
    BatchBar* batchBar() const { return batchBar_; }
    ControlBar* controlBar() const { return controlBar_; }
    QWidget* searchBar() const { return searchBar_; }
    QLineEdit* searchField() const { return searchField_; }
    GroupHeader* groupHeader(const std::string& sectionId) const;

    // What a machine's row shows now.
    MachineRowState rowState(const std::string& name) const;
    const std::map<std::string, VMExtras>& allVMExtras() const { return allVMExtras_; }
    void setAllVMExtras(std::map<std::string, VMExtras> extras);
    ExtrasPass& extrasPass() const { return *extras_; }
    // Computes the extras of every machine; they replace `allVMExtras` when done.
    void loadAllExtras();

    void toggleFavorite(const std::string& name);
    // The group popovers: rename of a group's header, assignment of the batch bar, and the
    // group picker on a machine's row. One of them is open at a time.
    void showGroupRenamePopover(QWidget& anchor, const std::string& group);
    void showBatchGroupPopover(QWidget& anchor);
    void showGroupPicker(const std::string& name);
    Popover* groupPopover() const { return groupPopover_; }
    // The quick information of a machine, below `anchor`.
    void showQuickInfo(QWidget& anchor, const std::string& name);
    Popover* quickInfoPopover() const { return quickInfo_; }
    // The per-machine popovers, on the machine's row or cell: its tag colour (on `fallback`
    // when the row is not shown), and the memory balloon of a machine running under this
    // process's run-time (false when none runs it or its row is not shown).
    void showTagColorPopover(const std::string& name, QWidget* fallback = nullptr);
    bool showBalloonPopover(const std::string& name);
    Popover* machinePopover() const { return machinePopover_; }
    // Opens the checkpoints window after its checks.
    void openCheckpoints(const std::string& name);
    QString selectedName() const;
    void setSelectedName(const QString& name);

    // A machine's context menu: its facts now, the entries built from them, and the menu with
    // each entry bound to its action (entries whose action this window lacks are disabled).
    MachineMenuFacts machineMenuFacts(const std::string& name) const;
    QMenu* buildMachineContextMenu(const std::string& name, QWidget* parent);
    // Carries out an entry of a context menu built for the machine `target`.
    void runMachineMenuEntry(const MachineTarget& target, const MenuItemSpec& entry);
    // Lends a host device (by registry id) to the machine, or takes one back (by its place).
    // A USB entry of a menu built from the lists `shown`; refused once another machine bears
    // the target's name (BrennixManager::targetRefusal).
    void runUsbMenuEntry(const MachineTarget& target, bool attach, std::uint64_t value,
                         const UsbMenuLists& shown);
    // Asks, then deletes the machine; the selection is cleared and the day planned again.
    void deleteVM(const std::string& name) override;
    // Asks, then deletes the machine the target was opened on, or nothing.
    void deleteVM(const MachineTarget& target);

    // --- Management actions with their checks (the folder panels, busy sheets and reports
    // go through the context's services).
    // The sheets of a machine: each works on `target`, the machine the menu was opened on.
    void takeSnapshot(const MachineTarget& target);
    void createTemplate(const MachineTarget& target);
    void createCheckpoint(const MachineTarget& target);
    void createLinkedClone(const MachineTarget& target);
    void exportVM(const std::string& name) override;
    void collectDiagnostics(const std::string& name) override;
    void openSerialPort(std::size_t index, const std::string& name) override;
    void installCommandLineTool() override;
    void openDiskAnalyzer() override;
    void rebuildSearchIndex() override;
    // The busy sheet of a running export or diagnostics collection, if any.
    BusySheet* archiveBusySheet() const { return archiveBusy_.data(); }
    // Two seconds after a start request the list and its run states are read again (nothing
    // once the window is gone).
    static constexpr std::chrono::milliseconds kRefreshDelay{2000};
    void refreshAfterDelay();
    // Half a second after the window shows, server mode hides it again.
    static constexpr std::chrono::milliseconds kServerModeDelay{500};
    // Where new template names are drawn from (randomVirtualMachineName unless replaced).
    void setNameSource(std::function<std::string()> draw) { drawName_ = std::move(draw); }

    // The state the "Virtual Machine" menu is computed from: the selection as it is now.
    ContentMenuState menuState() const;
    MenuBinder& menus() const { return *menus_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // queueAutomaticStarts' work, with every machine's configuration read.
    void queueAutomaticStartsNow();
    void buildContent();
    void connectModel();
    void settingChanged(const QString& key);
    void showSections();
    void showSelection();
    void updateRow(QWidget& row, const std::string& name);
    void updateHeaders();
    void updateBatchBar();
    void rebuildToolbar();
    void applyPresentation(bool resizeForList);
    void updateSearchBar();
    void updateControlBar();
    RowSettings rowSettings() const;
    std::vector<MemberState> memberStates(const std::vector<std::string>& names) const;
    std::vector<std::string> sectionNames(const std::string& sectionId) const;
    // Opens the one per-machine popover on the machine's row or cell (on `fallback` when it
    // is not shown), setting `flag` until it closes; none without an anchor.
    Popover* openMachinePopover(const std::string& name, QWidget* fallback,
                                bool MainWindowFlags::*flag);
    // Shows `content` in the one group popover; `flag` is cleared when it closes.
    void openGroupPopover(QWidget& anchor, Popover::Edge edge, QWidget* content,
                          bool MainWindowFlags::*flag);
    // The dismiss handler of a group view: clears `flag`, closes the popover, refreshes.
    std::function<void()> groupPopoverDone(bool MainWindowFlags::*flag);
    void select(const std::string& name);
    // Opens the window, or settings 0.5 s later when no bundles folder is chosen.
    void openWithBundlesFolder(const std::string& id, const nlohmann::json& value);
    void bindMenus();
    // Shows `text` busy over the window while `work` writes an archive; the file is then
    // offered in the file manager, or the library's message reported.
    void runArchiveWork(const QString& text,
                        const std::function<void(std::function<void(ArchiveResult)>)>& work);
    // Runs `action` with the selected machine; nothing without a selection.
    void withSelection(const std::function<void(const std::string&)>& action);

    UiContext& context_;
    BrennixManager& library_;
    WindowRouter& router_;
    MainWindowModel* model_;
    SectionedItemView* items_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    std::vector<ToolbarItemId> toolbarIds_;
    // What the toolbar shows now, and for which machine.
    std::vector<ToolbarItem> toolbarItems_;
    std::optional<std::string> toolbarSelection_;
    QWidget* searchBar_ = nullptr;
    QLineEdit* searchField_ = nullptr;
    BatchBar* batchBar_ = nullptr;
    ControlBar* controlBar_ = nullptr;
    std::map<std::string, QPointer<GroupHeader>> headers_;
    QPointer<OnboardingSheet> onboarding_;
    // What the empty state shown says: why the library could not be listed, or whether a
    // filter is on.
    std::optional<QString> emptyStateShown_;
    std::map<std::string, VMExtras> allVMExtras_;
    // The library's names when the last pass of extras started: the extras are kept by name.
    std::vector<std::string> extrasNames_;
    ExtrasPass* extras_ = nullptr;
    MenuBinder* menus_ = nullptr;
    // The USB lists of the menu bar's last build, which its USB entries refer to.
    UsbMenuLists menuBarUsb_;
    QPointer<Popover> groupPopover_;
    QPointer<Popover> quickInfo_;
    QPointer<Popover> machinePopover_;
    std::unique_ptr<DailyScheduler> scheduler_;
    QPointer<RenameSheet> renameSheet_;
    QPointer<CloneSheet> cloneSheet_;
    QPointer<PasswordLockSheet> passwordSheet_;
    QPointer<BusySheet> archiveBusy_;
    std::function<std::string()> drawName_;
};

}  // namespace brennix
