/*
 * Builds the network diagram window and keeps it current. Showing the window, the toolbar button,
 * a library change and a network store change all lead to refreshTopology(), which builds a whole
 * new snapshot instead of patching the old one. The canvas holds that snapshot; the legend and
 * data() read it back from there. A stack then shows one of three pages: the diagram, the empty
 * state or a read error.
 */
#include "ui/networks/view/NetworkTopologyView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QShowEvent>
#include <QStackedWidget>
#include <QToolBar>

#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "stores/NetworkStore.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/LibraryModel.h"
#include "ui/components/model/UiContext.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/ListWindowParts.h"
#include "ui/components/view/MenuBinder.h"
#include "ui/components/view/PaletteColors.h"
#include "ui/components/view/SmallViews.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/components/view/TopologyToolbar.h"
#include "ui/main/view/MachineRow.h"
#include "ui/networks/view/NetworkTopologyCanvas.h"

namespace brennix {

void registerNetworkTopologyWindow(WindowRouter& router, UiContext& context) {
    // The factory keeps a reference to the context, so the context must outlive the router's use
    // of it. The JSON argument is ignored, and the window is created without a parent.
    router.setFactory("network-topology",
                      [&context](const std::optional<nlohmann::json>&) -> QWidget* {
                          return new NetworkTopologyView(context);
                      });
}

NetworkTopologyView::NetworkTopologyView(UiContext& context, QWidget* parent)
    : QMainWindow(parent),
      context_(context),
      stack_(new QStackedWidget(this)),
      empty_(new EmptyStateView("network.slash", "No Network Topology",
                                "Configure virtual machines with network adapters\nto see the "
                                "topology diagram.")),
      canvas_(new NetworkTopologyCanvas) {
    setObjectName("network-topology");
    // Closing destroys the window, so a pointer kept by a caller dangles afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Network Topology");
    setMinimumSize(900, 600);
    resize(1190, 800);

    toolbar_ = addFixedToolbar(*this, "topologyToolbar");
    addToolbarSpacer(*toolbar_);
    legend_ = new QWidget(toolbar_);
    legend_->setObjectName("topologyLegend");
    auto* legendRow = new QHBoxLayout(legend_);
    legendRow->setContentsMargins(0, 0, 0, 0);
    legendRow->setSpacing(10);
    toolbar_->addWidget(legend_);
    addToolbarSpacer(*toolbar_);
    addTopologyToolbarButtons(
        *toolbar_, [this] { refreshTopology(); }, "network_topology");

    // The flag in the pair tells a custom icon from a default one. A custom raster that is present
    // but empty falls through to the default icon.
    canvas_->setIconSource([this](const TopologyVMInfo& vm) -> std::pair<QPixmap, bool> {
        if (vm.customIcon && !vm.customIcon->isEmpty()) {
            return {QPixmap::fromImage(imageOfRaster(*vm.customIcon)), true};
        }
        std::string asset = vm.defaultIconName;
        if (asset == "mac" && isDarkAppearance()) asset = "mac-white";
        return {SymbolIcon::machineIcon(QString::fromStdString(asset)).pixmap(QSize(68, 68)),
                false};
    });
    // The first page added to a stack becomes current, so the empty state shows until the first
    // refresh.
    stack_->addWidget(empty_);
    stack_->addWidget(canvas_);
    setCentralWidget(stack_);

    connect(&context_.library, &LibraryModel::itemsChanged, this, [this] { refreshTopology(); });
    // Unlike the Qt connection above, this one is not tied to the window's lifetime by a context
    // object. The scoped connection member cuts it on destruction; otherwise the store would call
    // into a dead window.
    networksChanged_ =
        context_.stores.networkStore().changed.connect([this] { refreshTopology(); });
    // No menu of its own: the bar holds Tools and Help.
    TopMenuManager::shared().attach(*this, [] { return std::vector<MenuSpec>{}; }).rebuild();
}

const TopologyData& NetworkTopologyView::data() const { return canvas_->data(); }

// False on the read error page too, even when the snapshot is empty.
bool NetworkTopologyView::isShowingEmptyState() const { return stack_->currentWidget() == empty_; }

void NetworkTopologyView::registerWithMenuBar() {
    TopMenuManager::shared().activeView = this;
    TopMenuManager::shared().scheduleMenuUpdate();
}

void NetworkTopologyView::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Spontaneous show events come from the window system, for instance on restoring a minimised
    // window, and need no rebuild.
    if (event->spontaneous()) return;
    registerWithMenuBar();
    refreshTopology();
}

bool NetworkTopologyView::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate) registerWithMenuBar();
    return QMainWindow::event(event);
}

void NetworkTopologyView::refreshTopology() {
    ++refreshCount_;
    TopologySources sources;
    sources.store = &context_.stores.networkStore();
    // Must come before fillLegend(), which reads the networks back from the canvas.
    canvas_->setData(TopologyData::build(context_.manager, sources));
    fillLegend();
    // The error page is dropped on every refresh, so its message is never stale. Removing it from
    // the stack does not delete it, hence the separate deleteLater().
    if (unreadable_) {
        stack_->removeWidget(unreadable_);
        unreadable_->deleteLater();
        unreadable_ = nullptr;
    }
    // A failed read takes precedence over both other pages.
    if (const auto read = context_.stores.networkStore().networks(); !read) {
        unreadable_ = unreadableListView(read.message());
        stack_->addWidget(unreadable_);
        stack_->setCurrentWidget(unreadable_);
        return;
    }
    stack_->setCurrentWidget(data().empty() ? empty_ : static_cast<QWidget*>(canvas_));
}

void NetworkTopologyView::fillLegend() {
    auto* row = static_cast<QHBoxLayout*>(legend_->layout());
    // takeAt() hands over the layout item, and deleting that leaves its widget alive, so both are
    // deleted. Deleting at once also keeps legendNames() from finding old labels.
    while (QLayoutItem* item = row->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& network : data().networks) {
        auto* entry = new QWidget(legend_);
        auto* entryRow = new QHBoxLayout(entry);
        entryRow->setContentsMargins(0, 0, 0, 0);
        entryRow->setSpacing(5);
        auto* dot = new QLabel(entry);
        dot->setFixedSize(8, 8);
        dot->setStyleSheet(QString("background-color: %1; border-radius: 4px;")
                               .arg(networkColor(network.colorIndex).name()));
        auto* name = new QLabel(QString::fromStdString(network.name), entry);
        name->setObjectName("legendName");
        QFont font = name->font();
        font.setPixelSize(11);
        name->setFont(font);
        setSecondaryTextStyle(*name);
        entryRow->addWidget(dot);
        entryRow->addWidget(name);
        row->addWidget(entry);
    }
}

QStringList NetworkTopologyView::legendNames() const {
    QStringList names;
    // The search is recursive because the labels sit inside the entry widgets. The object name
    // filters out the coloured dots, which are QLabels as well.
    for (auto* label : legend_->findChildren<QLabel*>("legendName")) names.push_back(label->text());
    return names;
}

}  // namespace brennix
