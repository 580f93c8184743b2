#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ui/components/view/Popover.h"
#include "ui/configeditor/model/ConfigEditorModel.h"

#ifndef Q_MOC_RUN
#include "ui/catalog/model/ImageCatalogViewModel.h"
#endif

class QLabel;
class QListWidget;
class QPushButton;
class QScrollArea;

namespace brennix {

class ConfigPage;
class WindowRouter;
class IconButtonView;
struct UiContext;

// What the editor asks of the host beyond the window context.
struct ConfigEditorEnvironment {
    // The host lets guests run their own virtual machines (the General page's row).
    std::function<bool()> nestedVirtualization = [] { return false; };
    // The host's processors (the CPU page's choices).
    std::function<int()> processorCount;
    // A fresh locally administered MAC address for a new network adapter.
    std::function<std::string()> makeMac;
    // A random machine name.
    std::function<std::string()> drawName;
    // The downloads of installer images; none: the application's download manager.
    std::optional<CatalogDownloads> downloads;

    // The host's processors, random MAC addresses and machine names; no nested virtualisation.
    static ConfigEditorEnvironment system();
};

// The configuration editor: the page list with the add, remove and Save bar on the left, the
// selected page on the right. It edits a working copy of a machine's, a template's or a
// snapshot's configuration (or a new machine's) and writes nothing before Save.
class ConfigEditorWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kMachineWindowId = "config-view";
    static constexpr const char* kTemplateWindowId = "template-config-view";
    static constexpr const char* kSnapshotWindowId = "snapshot-config-view";

    ConfigEditorWindow(UiContext& context, ConfigEditorInputs inputs,
                       ConfigEditorEnvironment environment, QWidget* parent = nullptr);

    // The inputs of a window kind opened with `value`; none when the value does not fit.
    static std::optional<ConfigEditorInputs> inputsFor(const std::string& windowId,
                                                       const std::optional<nlohmann::json>& value);

    ConfigEditorModel& model() const { return *model_; }
    bool isReadOnly() const;

    QListWidget* pageList() const { return pageList_; }
    ConfigPage* currentPage() const { return page_; }
    QPushButton* saveButton() const { return save_; }
    // Shown once a save was refused because the stored configuration changed since the window
    // read it: reads the stored configuration into the window again.
    QPushButton* reloadButton() const { return reload_; }
    IconButtonView* addButton() const { return add_; }
    IconButtonView* removeButton() const { return remove_; }
    IconButtonView* statusButton() const { return status_; }
    QWidget* detailArea() const { return detail_; }
    std::optional<std::string> validationText() const;
    bool hasUnsavedChanges() const;
    // Every open editor's unsaved changes, one line each: "the configuration of the machine
    // 'vm'", "a new machine's configuration"; none when all are saved.
    static std::vector<std::string> unsavedEdits();
    // The status text the icon shows, none while it is hidden.
    std::optional<std::string> statusText() const;

    void save();
    void showAddPopover();
    void removeSelectedResource();
    void showStatusPopover();
    void openHelpForSelection();
    // The open popovers (none while closed).
    Popover* addPopover() const { return addPopover_; }
    Popover* statusPopover() const { return statusPopover_; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void loadConfiguration();
    // Whether the stored configuration is no longer the one the window loaded.
    bool storedChanged() const;
    void modelChanged();
    void rebuildRows();
    void rebuildPage();
    void updateActionBar();
    std::optional<std::filesystem::path> iconBundle() const;
    std::string windowTitleText() const;

    UiContext& context_;
    ConfigEditorEnvironment environment_;
    ConfigEditorModel* model_;
    // Why the configuration of the machine being edited does not read; the window is then
    // read-only.
    std::optional<std::string> unread_;
    // The identifier of the template the editor was opened on: its save reaches that template
    // only.
    std::optional<common::UUID> openedTemplate_;
    QListWidget* pageList_;
    QWidget* detail_;
    QScrollArea* scroll_;
    QLabel* heading_;
    ConfigPage* page_ = nullptr;
    PageSelection shownPage_{ConfigPageKind::none, static_cast<std::size_t>(-1)};
    std::optional<std::string> shownSelection_;
    bool pageShown_ = false;
    QWidget* actionBar_;
    IconButtonView* add_;
    IconButtonView* remove_;
    QPushButton* save_;
    QPushButton* reload_;
    IconButtonView* status_;
    QPointer<Popover> addPopover_;
    QPointer<Popover> statusPopover_;
    bool rebuilding_ = false;
};

// Makes "config-view", "template-config-view" and "snapshot-config-view" open editors that are
// deleted when closed. `context` must outlive the router's windows.
void registerConfigEditorWindows(WindowRouter& router, UiContext& context,
                                 ConfigEditorEnvironment environment);

}  // namespace brennix
