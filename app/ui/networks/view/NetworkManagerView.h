#pragma once

#include <QWidget>
#include <boost/signals2/connection.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/UUID.h"

class QListWidget;
class QStackedWidget;

namespace brennix {

class IconButtonView;
class NetworkDetailEditor;
class NetworkListModel;
class NetworkManager;
struct UiContext;

// The Network tab of the settings window: the custom networks in a 150-px list with add and
// remove buttons below it, and beside it the editor of the selected network or "No Selection".
// Follows the network store's list; reads "networks.json" again each time it is shown. Main
// thread.
class NetworkManagerView : public QWidget {
    Q_OBJECT
public:
    // `manager` is the live network registry; none: the process's one.
    NetworkManagerView(UiContext& context, QWidget* parent = nullptr,
                       NetworkManager* manager = nullptr);
    ~NetworkManagerView() override;

    NetworkListModel& model() const { return *model_; }
    NetworkDetailEditor* editor() const { return editor_; }
    QListWidget* list() const { return list_; }
    IconButtonView* addButton() const { return add_; }
    IconButtonView* removeButton() const { return remove_; }
    bool isShowingEmptyState() const;

    // Redraws the list, the buttons and the detail area from the store and the selection.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void selectRow();

    UiContext& context_;
    std::unique_ptr<NetworkListModel> model_;
    QListWidget* list_ = nullptr;
    IconButtonView* add_ = nullptr;
    IconButtonView* remove_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QWidget* empty_ = nullptr;
    // "The List Cannot Be Read" while "networks.json" does not read; none otherwise.
    QWidget* unreadable_ = nullptr;
    NetworkDetailEditor* editor_ = nullptr;
    bool refreshing_ = false;
    // The selected network (id and name) the remove button's state was last worked out for;
    // asking the library reads every machine's configuration, so it is asked again only when
    // these or the machines change.
    std::optional<std::pair<common::UUID, std::string>> removeStateOf_;
    bool removable_ = false;
    boost::signals2::scoped_connection storeChanged_;
};

}  // namespace brennix
