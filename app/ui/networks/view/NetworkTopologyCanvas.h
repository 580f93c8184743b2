#pragma once

#include <QPixmap>
#include <functional>
#include <vector>

// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "ui/networks/model/CanvasLayout.h"
#include "ui/networks/model/TopologySelection.h"
#endif
#include "ui/components/view/TopologyCanvas.h"

namespace brennix {

class HostNodeItem;
class NetworkNodeItem;
class VMNodeItem;
class PortForwardNodeItem;

// The dot grid under the network diagram: a dot every 24 px from 24 up to the far edges.
struct TopologyGridBackground {
    static constexpr double kPitch = 24;
    static constexpr double kDot = 1.5;
    static std::vector<QPointF> dots(QSizeF size);
    static void paint(QPainter& painter, QSizeF size, const QColor& foreground);
};

// The network diagram: host, networks, machines and port-forwarding cards where the layout puts
// them, over three link layers (networks to machines, host to networks, machines to their
// port forwarding) and the dot grid. A machine or network card's click toggles its selection; a
// click anywhere else clears it.
class NetworkTopologyCanvas : public TopologyCanvas {
    Q_OBJECT
public:
    // The icon drawn for a machine and whether it is the bundle's own.
    using IconSource = std::function<std::pair<QPixmap, bool>(const TopologyVMInfo&)>;

    explicit NetworkTopologyCanvas(QWidget* parent = nullptr);

    void setIconSource(IconSource source) { iconSource_ = std::move(source); }
    // Replaces the diagram; a selected custom network that is still there stays selected.
    void setData(TopologyData data);
    const TopologyData& data() const { return data_; }
    const CanvasLayout& layout() const { return layout_; }

    TopologySelection selection() const;
    void setSelection(const TopologySelection& selection);

    HostNodeItem* hostItem() const;
    NetworkNodeItem* networkItem(const common::UUID& id) const;
    VMNodeItem* vmItem(const std::string& name) const;
    PortForwardNodeItem* portForwardItem(const std::string& name) const;

protected:
    void applyNodeStates() override;
    void mousePressEvent(QMouseEvent* event) override;
    void drawBackground(QPainter* painter, const QRectF& rect) override;

private:
    class LinkLayer;
    TopologySelection selectionFor(const std::optional<QString>& key) const;
    // The machines' port-forwarding rules with the colours of their networks.
    std::vector<std::pair<PortForwardingRule, QColor>> portForwardRules(
        const TopologyVMInfo& vm) const;

    TopologyData data_;
    CanvasLayout layout_;
    IconSource iconSource_;
    std::vector<LinkLayer*> linkLayers_;
    bool animateStates_ = false;
};

}  // namespace brennix
