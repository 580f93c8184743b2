#pragma once

#include <QMainWindow>
#include <QPointer>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/components/model/UiContext.h"
#include "ui/components/view/Popover.h"
#include "ui/components/view/Sheets.h"

class QAction;
class QMenu;
class QScrollArea;
class QVBoxLayout;

namespace brennix {

class DisclosureGroup;
class DiskAnalyzerExportPage;
class DiskAnalyzerSectionHeader;
class DiskAnalyzerViewModel;
class PasswordLockSheet;
class RenameMachineSheet;
class ResizeDiskSheetView;
class SelectableRow;
class TemplateManager;
class WindowRouter;
struct DiskAnalyzerItem;
struct DiskAnalyzerDisk;
struct DiskAnalyzerRowActions;

// Registers "disk-analyzer": each window gets a new template store over the library.
void registerDiskAnalyzerWindow(WindowRouter& router, UiContext& context);

// "Disk Space Analyzer": every machine, template and snapshot of the bundles folder with the
// space its disk images take, in three collapsible sections (all closed on opening), the grand
// total in the title, and a toolbar to export the lists as CSV or PNG, scan again and open the
// help. Rows select one at a time; their buttons reveal files, resize disks, delete entries,
// unlock machines and open the quick information; their action menus start, stop, snapshot,
// rename, configure, restore and create machines. Scans on opening and on the template, snapshot
// and extra-details notices. Main thread.
class DiskAnalyzerView : public QMainWindow {
    Q_OBJECT
public:
    DiskAnalyzerView(UiContext& context, std::shared_ptr<TemplateManager> templates,
                     QWidget* parent = nullptr);
    ~DiskAnalyzerView() override;

    DiskAnalyzerViewModel& viewModel() const { return *viewModel_; }
    // Starts a complete scan (queued behind one that runs).
    void reload();

    // The toolbar's buttons.
    void exportCSV();
    void exportPNG();
    void openHelp();
    QAction* toolbarAction(const QString& toolTip) const;

    // The three sections, in order: machines, templates, snapshots.
    std::vector<DisclosureGroup*> sections() const;
    DiskAnalyzerSectionHeader* sectionHeader(int index) const;
    // The rows now built, by selection key.
    SelectableRow* row(const std::string& key) const;
    std::vector<std::string> rowKeys() const;
    // The row of a machine, template or snapshot by name (the first in list order).
    SelectableRow* itemRowNamed(const std::string& name) const;
    // The disclosure group that holds an item's row (none without disks and checkpoints).
    DisclosureGroup* itemGroup(const std::string& key) const;
    // The snapshot group of a machine.
    DisclosureGroup* snapshotGroup(const std::string& machine) const;
    const std::optional<std::string>& selectedItem() const { return selectedItem_; }
    void select(const std::string& key);

    // The page the PNG export draws, from the lists as they are.
    std::unique_ptr<DiskAnalyzerExportPage> exportPage() const;

    // What is open over the window.
    BusySheet* loadingSheet() const { return loadingSheet_; }
    BusySheet* resizingSheet() const { return resizingSheet_; }
    ResizeDiskSheetView* resizeSheet() const;
    RenameMachineSheet* renameSheet() const;
    PasswordLockSheet* passwordSheet() const;
    Popover* quickInfoPopover() const { return quickInfo_; }
    const std::optional<std::string>& quickInfoTarget() const { return quickInfoTarget_; }

    // The action-menu entries of an item, as its menu shows them when it opens.
    void fillActionMenu(QMenu& menu, const DiskAnalyzerItem& item);
    void runMenuEntry(const DiskAnalyzerItem& item, const std::string& id);
    void requestResize(const DiskAnalyzerItem& item, const DiskAnalyzerDisk& disk);
    void requestUnlock(const DiskAnalyzerItem& item);
    void showQuickInfo(QWidget& anchor, const DiskAnalyzerItem& item);

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildToolbar();
    void rebuild();
    void updateTitle();
    void updateSelection();
    void showLoading(bool loading);
    void showResizing(bool resizing);
    void becomeActiveView();
    QWidget* buildItemList(const std::vector<DiskAnalyzerItem>& items, const std::string& scope);
    QWidget* buildItemEntry(const DiskAnalyzerItem& item, QWidget* parent);
    QWidget* buildSnapshotGroups();
    void deleteItem(const DiskAnalyzerItem& item);
    void takeSnapshot(const DiskAnalyzerItem& item);
    void openRename(const DiskAnalyzerItem& item);
    void createMachineFromTemplate(const DiskAnalyzerItem& item);

    UiContext& context_;
    std::shared_ptr<TemplateManager> templates_;
    std::unique_ptr<DiskAnalyzerViewModel> viewModel_;
    std::unique_ptr<DiskAnalyzerRowActions> rowActions_;
    QScrollArea* scroll_;
    std::vector<DisclosureGroup*> sections_;
    std::vector<DiskAnalyzerSectionHeader*> headers_;
    std::map<std::string, QPointer<SelectableRow>> rows_;
    std::map<std::string, QPointer<DisclosureGroup>> itemGroups_;
    std::map<std::string, QPointer<DisclosureGroup>> snapshotGroups_;
    // Rows and groups opened by the person, kept across scans.
    std::set<std::string> expandedItems_;
    std::set<std::string> expandedGroups_;
    std::optional<std::string> selectedItem_;
    std::optional<std::string> quickInfoTarget_;
    QPointer<Popover> quickInfo_;
    QPointer<BusySheet> loadingSheet_;
    QPointer<BusySheet> resizingSheet_;
    QPointer<ResizeDiskSheetView> resizeSheet_;
    QPointer<RenameMachineSheet> renameSheet_;
    QPointer<PasswordLockSheet> passwordSheet_;
    bool loadedOnce_ = false;
    bool shownOnce_ = false;
    bool subscribing_ = false;
};

}  // namespace brennix
