#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <optional>

// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "ui/checkpoints/model/CloneTopology.h"
#endif
#include "ui/components/view/TopologyCanvas.h"

class QStackedWidget;
class QToolBar;

namespace brennix {

class WindowRouter;
struct UiContext;

// Registers "linkedclone-topology".
void registerLinkedCloneTopologyWindow(WindowRouter& router, UiContext& context);

// The card of one machine in the clone tree: icon, name, run state, "Clone" or "Root" in its
// generation's colour, then processors and memory, the fork checkpoint and the disks.
class CloneNodeItem : public TopologyNodeItem {
    Q_OBJECT
public:
    static constexpr double kWidth = 230;

    CloneNodeItem(TopologyCloneNode node, QPixmap icon, QGraphicsItem* parent = nullptr);
    const TopologyCloneNode& node() const { return node_; }
    // The detail rows' texts, in order.
    std::vector<QString> detailRows() const;
    // Where detail row `index` is, and the run state's dot, in the card's coordinates.
    QRectF detailRowRect(std::size_t index) const;
    static QRectF stateDotRect();
    double height() const;
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

private:
    TopologyCloneNode node_;
    QPixmap icon_;
};

// "Linked Clone Topology": every machine in a linked-clone relation as a zoomable family tree,
// built again whenever the library's list changes and on the refresh button; a selection whose
// machine is still there is kept. Without linked clones: "No Linked Clones". Above it, the
// records that cannot be read (linked-clone records, machines' configurations), and why.
class LinkedCloneTopologyWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit LinkedCloneTopologyWindow(UiContext& context, QWidget* parent = nullptr);

    void loadTopology();
    const LinkedCloneTopologyData& data() const { return data_; }
    TopologyCanvas& canvas() const { return *canvas_; }
    bool isShowingEmptyState() const;
    // Why records the diagram is drawn from cannot be read; hidden when all read.
    QLabel& unreadableNote() const { return *unreadable_; }
    QToolBar* toolbar() const { return toolbar_; }

private:
    QPixmap iconFor(const TopologyCloneNode& node) const;

    UiContext& context_;
    LinkedCloneTopologyData data_;
    QStackedWidget* stack_;
    QLabel* unreadable_;
    QWidget* empty_;
    TopologyCanvas* canvas_;
    QToolBar* toolbar_;
};

}  // namespace brennix
