/*
 * Shows the custom networks in a list with add and remove buttons, beside a stack that holds the
 * empty state, the editor or a notice that the list could not be read. Selections, button presses,
 * store changes and library changes all end in refresh(), which brings the rows, the buttons and
 * the visible page in line with the list model. The list model and the editor are built from the
 * same environment, so both work on one store. The refreshing_ flag keeps the list update from
 * running inside itself.
 */
#include "ui/networks/view/NetworkManagerView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QListWidget>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/SmallViews.h"
#include "ui/networks/model/NetworkEditorModel.h"
#include "ui/networks/model/NetworkListModel.h"
#include "ui/networks/view/NetworkDetailEditor.h"

namespace brennix {

namespace {

QFrame* divider(QFrame::Shape shape) {
    auto* line = new QFrame;
    line->setFrameShape(shape);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// The text form of an id is what each row carries in Qt::UserRole; selectRow() parses it back, and
// refresh() compares rows by it.
QString idText(const common::UUID& id) { return QString::fromStdString(id.toString()); }

}  // namespace

NetworkManagerView::NetworkManagerView(UiContext& context, QWidget* parent,
                                       NetworkManager* manager)
    : QWidget(parent), context_(context) {
    NetworkStore& store = context.stores.networkStore();
    const NetworkEnvironment environment{
        .store = store,
        .manager = manager ? *manager : NetworkManager::shared(),
        .services = context.services,
        .customNetworks = context.features.customNetworks,
    };
    model_ = std::make_unique<NetworkListModel>(environment);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* column = new QWidget(this);
    column->setFixedWidth(150);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);
    list_ = new QListWidget(column);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setStyleSheet("QListWidget::item { padding: 4px 6px; }");
    connect(list_, &QListWidget::itemSelectionChanged, this, &NetworkManagerView::selectRow);
    columnLayout->addWidget(list_, 1);
    columnLayout->addWidget(divider(QFrame::HLine));
    auto* bar = new QWidget(column);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(8, 8, 8, 8);
    barLayout->setSpacing(4);
    add_ = new IconButtonView(
        [this] {
            model_->addNetwork();
            refresh();
        },
        "plus", 2, 20);
    add_->setToolTip("Add Shared or Host Network");
    remove_ = new IconButtonView(
        [this] {
            model_->removeSelectedNetwork();
            refresh();
        },
        "trash", 2, 20);
    remove_->setToolTip("Remove Selected Network");
    barLayout->addWidget(add_);
    barLayout->addWidget(remove_);
    barLayout->addStretch();
    columnLayout->addWidget(bar);
    row->addWidget(column);
    row->addWidget(divider(QFrame::VLine));

    detail_ = new QStackedWidget(this);
    detail_->setMinimumHeight(390);
    // The order of the pages matters: the empty state is page 0 and the editor page 1, which
    // refresh() selects by number. The unreadable notice is added after them, so it does not shift
    // either.
    empty_ = new EmptyStateView("network", "No Selection", "Select or add a network to begin.");
    detail_->addWidget(empty_);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The save callback holds a reference to the store, which must therefore outlive the editor.
    editor_ = new NetworkDetailEditor(
        environment, [&store] { return store.saveNetworks(); }, &context.library);
    scroll->setWidget(editor_);
    detail_->addWidget(scroll);
    row->addWidget(detail_, 1);

    storeChanged_ = store.changed.connect([this] { refresh(); });
    // A change in the library can alter whether the selected network may be removed, so the
    // remembered answer is dropped before refreshing.
    connect(&context.library, &LibraryModel::itemsChanged, this, [this] {
        removeStateOf_.reset();
        refresh();
    });
    refresh();
}

// The store's handler captures this and must be cut before the view goes. The library connection
// needs no such step, because Qt ends it with the receiver.
NetworkManagerView::~NetworkManagerView() { storeChanged_.disconnect(); }

bool NetworkManagerView::isShowingEmptyState() const { return detail_->currentWidget() == empty_; }

void NetworkManagerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->load();
    removeStateOf_.reset();
    refresh();
    // refresh() calls showNetwork() only when the id differs, so the call here gives the editor a
    // new baseline each time the view appears with the same network selected.
    if (const auto selected = model_->selectedNetwork()) editor_->showNetwork(selected->id);
}

void NetworkManagerView::selectRow() {
    if (refreshing_) return;
    const QList<QListWidgetItem*> chosen = list_->selectedItems();
    // An emptied selection leaves the model's choice as it is.
    if (chosen.isEmpty()) return;
    model_->select(common::UUID::parse(chosen.first()->data(Qt::UserRole).toString().toStdString()));
    refresh();
}

void NetworkManagerView::refresh() {
    if (refreshing_) return;
    refreshing_ = true;
    const auto read = model_->networks();
    static const std::vector<NetworkConfig> none;
    // A list that does not read is shown as such, not as an empty one.
    const std::vector<NetworkConfig>& networks = read ? *read : none;
    add_->setEnabled(read.ok());
    // Rows are rebuilt only when the ids or their order differ. After a mere rename the items stay
    // and just their text is replaced below.
    bool same = list_->count() == static_cast<int>(networks.size());
    for (int index = 0; same && index < list_->count(); ++index) {
        same = list_->item(index)->data(Qt::UserRole).toString() == idText(networks[index].id);
    }
    {
        // Clearing and reselecting rows would otherwise emit itemSelectionChanged for changes the
        // user did not make.
        const QSignalBlocker blocker(list_);
        if (!same) {
            list_->clear();
            for (const NetworkConfig& network : networks) {
                auto* item = new QListWidgetItem(QString::fromStdString(network.name));
                item->setData(Qt::UserRole, idText(network.id));
                list_->addItem(item);
            }
        }
        list_->clearSelection();
        for (int index = 0; index < list_->count(); ++index) {
            QListWidgetItem* item = list_->item(index);
            const QString name = QString::fromStdString(networks[index].name);
            if (item->text() != name) item->setText(name);
            if (model_->selectedID() && item->data(Qt::UserRole) == idText(*model_->selectedID())) {
                item->setSelected(true);
                // NoUpdate moves the keyboard position to the row without touching the selection
                // just set.
                list_->setCurrentItem(item, QItemSelectionModel::NoUpdate);
            }
        }
    }
    const std::optional<NetworkConfig> selected = model_->selectedNetwork();
    std::optional<std::pair<common::UUID, std::string>> removeState;
    if (selected) removeState.emplace(selected->id, selected->name);
    // canRemove() is asked only when the selected id or name differs from the last time; otherwise
    // the earlier answer stands. Renaming "lab" to "lab2" asks again, while a refresh with the
    // same selection does not. With nothing selected the button is off.
    if (!removeState) {
        removable_ = false;
    } else if (removeState != removeStateOf_) {
        removable_ = model_->canRemove();
    }
    removeStateOf_ = removeState;
    remove_->setEnabled(removable_);
    // Cleared ahead of the page switch, so the early returns below cannot leave it set.
    refreshing_ = false;
    // The notice is made anew on each failed read, as its message may differ. removeWidget() does
    // not delete the page, and deleteLater() leaves that to the event loop.
    if (unreadable_) {
        detail_->removeWidget(unreadable_);
        unreadable_->deleteLater();
        unreadable_ = nullptr;
    }
    if (!read) {
        unreadable_ = unreadableListView(read.message());
        detail_->addWidget(unreadable_);
        detail_->setCurrentWidget(unreadable_);
        return;
    }
    if (!selected) {
        detail_->setCurrentWidget(empty_);
        return;
    }
    detail_->setCurrentIndex(1);
    // For the network already shown a plain refresh is enough; showNetwork() would start a new
    // baseline and overwrite the MTU text while it is being typed.
    if (editor_->model().shownID() != selected->id) {
        editor_->showNetwork(selected->id);
    } else {
        editor_->refresh();
    }
}

}  // namespace brennix
