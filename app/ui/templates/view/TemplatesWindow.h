#pragma once

#include <QPixmap>
#include <QPointer>
#include <boost/signals2/connection.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/components/model/UiContext.h"
#include "ui/components/view/ListMainWindow.h"
#include "ui/components/view/Popover.h"
#include "ui/main/model/VMExtras.h"
#include "ui/templates/model/TemplateActions.h"
#include "ui/templates/model/TemplatesModel.h"

class QLineEdit;
class QMenu;
class QToolBar;

namespace brennix {

class ControlBar;
class ExtrasPass;
class IconButtonView;
class MenuBinder;
class SectionedItemView;
class WindowRouter;
struct ExtrasInput;
struct TemplateItemState;

// Registers "templates-view" (every caller passes "templates"; each window gets its own store).
void registerTemplateWindows(WindowRouter& router, UiContext& context);

// The toolbar's items, in the order they can appear.
enum class TemplateToolbarItem {
    favorite,
    tagColor,
    quickInfo,
    configuration,
    edit,
    remove,
    help,
};

// The toolbar for a selection: the selected template's buttons (favourite and tag colour only
// while their settings are on), then help.
std::vector<TemplateToolbarItem> templateToolbarItems(bool hasSelection, bool favorites,
                                                      bool tagColors);

// What the extras of the store's templates are measured from, in store order: every template
// whose configuration and bundle can be read (the store reports a configuration it cannot
// read). Main thread.
std::vector<ExtrasInput> templateExtrasInputs(TemplateManager& store);

// The template library ("Templates"): a list or grid of rows and cards, in group sections when
// groups are on, with the selection's toolbar, the search bar and the control bar, under a bar
// of "File", "Templates", "Tools" and "Help". It owns its store, follows it, reloads it on
// refreshTemplates and gives it to the sheets it opens.
class TemplatesWindow : public ListMainWindow {
    Q_OBJECT
public:
    static constexpr int kWidth = 600;
    static constexpr int kHeight = 600;

    TemplatesWindow(UiContext& context, std::shared_ptr<TemplateManager> store,
                    QWidget* parent = nullptr);
    ~TemplatesWindow() override;

    TemplatesModel& model() const { return *model_; }
    TemplateActions& actions() const { return *actions_; }
    // The context menu of a template (rows and cards), built as the settings stand now.
    QMenu* makeContextMenu(const std::string& name, QWidget* parent);
    std::vector<TemplateToolbarItem> toolbarIds() const { return toolbarIds_; }
    IconButtonView* toolbarButton(TemplateToolbarItem item) const;

    // What a template's row or card shows now.
    TemplateItemState itemState(const Template& record) const;
    // The picture name of the template's icon (when it has no icon of its own).
    std::string iconName(const Template& record) const;
    const std::map<std::string, VMExtras>& allTemplateExtras() const { return extras_; }
    void setAllTemplateExtras(std::map<std::string, VMExtras> extras);
    // Measures every template off the main thread; the map is replaced once all are done.
    void loadTemplateExtras();
    // How many measuring passes were started (each publishes one map).
    int extrasLoads() const { return extrasLoads_; }

    void toggleFavorite(const std::string& name);
    // The tag colour picker of a template, on its row (or `fallback`).
    void showTagColorPopover(const std::string& name, QWidget* fallback = nullptr);
    // "Assign Group" on the template's row, and "Rename Group" on a section header.
    void showGroupPicker(const std::string& name);
    void showGroupRenamePopover(QWidget& anchor, const std::string& group);
    // The template's configuration below `anchor`.
    void showQuickInfo(QWidget& anchor, const std::string& name);
    void openHelp();

protected:
    // A new appearance draws the rows, cards and headers again in its colours and pictures.
    void changeEvent(QEvent* event) override;

private:
    void buildContent();
    void connectModel();
    void settingChanged(const QString& key);
    void showSections();
    void showSelection();
    void updateRow(QWidget& row, const std::string& name);
    void rebuildToolbar();
    void applyPresentation(bool resizeForList);
    void updateSearchBar();
    void bindMenus();
    QPixmap templateIcon(const Template& record) const;

    UiContext& context_;
    TemplatesModel* model_;
    TemplateActions* actions_ = nullptr;
    std::vector<TemplateToolbarItem> toolbarIds_;
    std::map<TemplateToolbarItem, IconButtonView*> toolbarButtons_;
    std::map<std::string, VMExtras> extras_;
    int extrasLoads_ = 0;
    std::unique_ptr<ExtrasPass> extrasPass_;
    boost::signals2::scoped_connection storeChanged_;
    // Icons by template name, made again when the list changes.
    mutable std::map<std::string, QPixmap> icons_;
};

}  // namespace brennix
