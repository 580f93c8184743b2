/*
 * Draws the network diagram and keeps its cards and links in step with the selection. setData
 * stores the data, computes the layout, builds the host card and one card per layout entry, and
 * hands them to the base class through setDiagram. The links have no items of their own: three
 * layers the size of the canvas read the canvas's layout and selection at each paint, so a change
 * to either has to be followed by an update() of the layers. The selection is held as the base
 * class's key string, "vm:" or "net:" followed by an id, and is parsed again whenever it is asked
 * for.
 */
#include "ui/networks/view/NetworkTopologyCanvas.h"

#include <QApplication>
#include <QGraphicsScene>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include "ui/components/view/SymbolIcon.h"
#include "ui/networks/view/NetworkTopologyItems.h"

namespace brennix {

namespace {

const QColor kForwardOrange(255, 149, 0);

// Both control points sit at the middle x, so the curve leaves and arrives horizontally. It also
// passes exactly through the mean of its ends: from (180,100) to (400,200) the controls are
// (290,100) and (290,200), and the halfway point is (290,150). The link dot relies on this.
QPainterPath topologyCurve(QPointF start, QPointF end) {
    const double middle = (start.x() + end.x()) / 2;
    QPainterPath curve(start);
    curve.cubicTo(QPointF(middle, start.y()), QPointF(middle, end.y()), end);
    return curve;
}

// Sets the alpha outright; any alpha the colour already had is replaced, not scaled.
QColor faded(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// QPen counts dash lengths in pen widths, so pixel lengths are divided by the width: 6 on and 4
// off at width 1.5 become 4 and about 2.67. The width must not be zero. Flat caps keep each dash
// from growing by half a width at either end.
QPen dashedPen(const QColor& color, double width, double on, double off) {
    QPen pen(color, width);
    pen.setDashPattern({on / width, off / width});
    pen.setCapStyle(Qt::FlatCap);
    return pen;
}

}  // namespace

// The far edges are included and the near ones are not: 100 by 50 gives x = 24, 48, 72, 96 and y =
// 24, 48, so 8 dots. A side shorter than kPitch gives none.
std::vector<QPointF> TopologyGridBackground::dots(QSizeF size) {
    std::vector<QPointF> points;
    for (double y = kPitch; y <= size.height(); y += kPitch) {
        for (double x = kPitch; x <= size.width(); x += kPitch) points.emplace_back(x, y);
    }
    return points;
}

void TopologyGridBackground::paint(QPainter& painter, QSizeF size, const QColor& foreground) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(faded(foreground, 0.06));
    for (const QPointF& dot : dots(size)) {
        painter.drawEllipse(dot, kDot / 2, kDot / 2);
    }
    painter.restore();
}

// One of the three link layers; clicks pass through it.
class NetworkTopologyCanvas::LinkLayer : public QGraphicsItem {
public:
    enum class Kind { networkToMachine, hostToNetwork, machineToForwarding };

    // The layer keeps a reference to the canvas and copies nothing from it, so it paints whatever
    // the canvas holds at that moment. The depth of -1 puts it under items at the default depth of
    // 0.
    LinkLayer(const NetworkTopologyCanvas& canvas, Kind kind) : canvas_(canvas), kind_(kind) {
        setZValue(-1);
        setAcceptedMouseButtons(Qt::NoButton);
    }
    // prepareGeometryChange has to come before the new bounds are stored, because the scene still
    // needs the old ones to repaint and reindex the item.
    void setBounds(QRectF bounds) {
        prepareGeometryChange();
        bounds_ = bounds;
    }
    QRectF boundingRect() const override { return bounds_; }
    // With an empty shape, a lookup by point never finds the layer, although its bounds cover the
    // canvas. mousePressEvent depends on this to see only what lies under the links.
    QPainterPath shape() const override { return {}; }

    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setBrush(Qt::NoBrush);
        const CanvasLayout& layout = canvas_.layout();
        const TopologySelection selection = canvas_.selection();
        switch (kind_) {
            case Kind::networkToMachine:
                for (const auto& [vm, machine] : layout.vmPositions) {
                    for (const auto& connection : vm.connections) {
                        const auto network = std::find_if(
                            layout.networkPositions.begin(), layout.networkPositions.end(),
                            [&](const auto& entry) { return entry.first.id == connection.networkId; });
                        // A connection whose network is not in the layout has nowhere to start and
                        // is left out.
                        if (network == layout.networkPositions.end()) continue;
                        const QColor colour = networkColor(network->first.colorIndex);
                        // Layout positions are card centres, so the fixed offsets move the ends
                        // sideways, out of the network's right side and into the machine's left.
                        const QPointF start(network->second.x() + 80, network->second.y());
                        const QPointF end(machine.x() - 100, machine.y());
                        const bool strong = selection.isLinkHighlighted(vm, connection);
                        painter->setPen(QPen(faded(colour, strong ? 0.55 : 0.12), strong ? 2 : 1.5));
                        // The dot of an earlier link leaves its colour in the brush; without this
                        // reset the next curve would be filled as a shape.
                        painter->setBrush(Qt::NoBrush);
                        painter->drawPath(topologyCurve(start, end));
                        if (selection.hasLinkDot(vm, connection)) {
                            painter->setPen(Qt::NoPen);
                            painter->setBrush(colour);
                            painter->drawEllipse(
                                QPointF((start.x() + end.x()) / 2, (start.y() + end.y()) / 2), 4, 4);
                        }
                    }
                }
                break;
            case Kind::hostToNetwork:
                // These links ignore the selection and keep one strength. The 80 to the right of
                // the host's centre is half of its 160-px card.
                for (const auto& [network, center] : layout.networkPositions) {
                    painter->setPen(dashedPen(faded(networkColor(network.colorIndex), 0.3), 1.5, 6, 4));
                    painter->drawPath(topologyCurve(
                        QPointF(layout.hostCenter.x() + 80, layout.hostCenter.y()),
                        QPointF(center.x() - 80, center.y())));
                }
                break;
            case Kind::machineToForwarding:
                for (const auto& [forwarded, forwarding] : layout.pfPositions) {
                    for (const auto& [vm, machine] : layout.vmPositions) {
                        // Both lists hold machines, so the two ends of a link are matched by
                        // machine id, not by position in the lists.
                        if (vm.id != forwarded.id) continue;
                        painter->setPen(dashedPen(
                            faded(kForwardOrange, selection.portForwardLinkOpacity(vm)), 1.5, 5, 3));
                        painter->drawLine(QPointF(machine.x() + 100, machine.y()),
                                          QPointF(forwarding.x() - 95, forwarding.y()));
                    }
                }
                break;
        }
    }

private:
    const NetworkTopologyCanvas& canvas_;
    Kind kind_;
    QRectF bounds_;
};

// The scene owns the layers once they are added; linkLayers_ only points to them. The default icon
// source returns false for "custom", and its 68-px pixmap is twice the 34 px at which the machine
// card draws it.
NetworkTopologyCanvas::NetworkTopologyCanvas(QWidget* parent) : TopologyCanvas(parent) {
    setObjectName("networkTopologyCanvas");
    for (auto kind : {LinkLayer::Kind::networkToMachine, LinkLayer::Kind::hostToNetwork,
                      LinkLayer::Kind::machineToForwarding}) {
        auto* layer = new LinkLayer(*this, kind);
        scene()->addItem(layer);
        linkLayers_.push_back(layer);
    }
    // Links fade in with a new diagram.
    connect(diagramAnimation(), &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) {
                // Only a running animation may move the opacity; a value that arrives at another
                // time would leave the links partly faded.
                if (diagramAnimation()->state() != QAbstractAnimation::Running) return;
                for (auto* layer : linkLayers_) layer->setOpacity(value.toDouble());
            });
    connect(diagramAnimation(), &QVariantAnimation::finished, this, [this] {
        for (auto* layer : linkLayers_) layer->setOpacity(1);
    });
    iconSource_ = [](const TopologyVMInfo& vm) {
        return std::make_pair(SymbolIcon::machineIcon(QString::fromStdString(vm.defaultIconName))
                                  .pixmap(QSize(68, 68)),
                              false);
    };
}

// Only "vm:" and "net:" keys give a selection. The text after the prefix, 3 or 4 characters in, is
// parsed as the id. No key, or a key with another prefix such as "pf:", gives an empty selection.
TopologySelection NetworkTopologyCanvas::selectionFor(const std::optional<QString>& key) const {
    TopologySelection selection;
    if (!key) return selection;
    if (key->startsWith("vm:")) {
        selection.vmId = common::UUID::parse(key->mid(3).toStdString());
    } else if (key->startsWith("net:")) {
        selection.networkId = common::UUID::parse(key->mid(4).toStdString());
    }
    return selection;
}

TopologySelection NetworkTopologyCanvas::selection() const { return selectionFor(selectedKey()); }

// The reverse of selectionFor. A machine wins if both ids are set, and an empty selection clears
// the key. The prefixes must stay the same as those the network and machine cards build their own
// keys with.
void NetworkTopologyCanvas::setSelection(const TopologySelection& selection) {
    if (selection.vmId) {
        setSelectedKey("vm:" + QString::fromStdString(selection.vmId->toString()));
    } else if (selection.networkId) {
        setSelectedKey("net:" + QString::fromStdString(selection.networkId->toString()));
    } else {
        setSelectedKey(std::nullopt);
    }
}

// Flattens the rules of all connections in order. The rules of one connection share the colour of
// its network, or orange when that network is not in the data.
std::vector<std::pair<PortForwardingRule, QColor>> NetworkTopologyCanvas::portForwardRules(
    const TopologyVMInfo& vm) const {
    std::vector<std::pair<PortForwardingRule, QColor>> rules;
    for (const auto& connection : vm.connections) {
        QColor colour = kForwardOrange;
        for (const auto& network : data_.networks) {
            if (network.id == connection.networkId) {
                colour = networkColor(network.colorIndex);
                break;
            }
        }
        for (const auto& rule : connection.portForwardingRules) rules.emplace_back(rule, colour);
    }
    return rules;
}

// The layout is computed from data_, after the move. Cards get their look before they are handed
// over; being their first, it is applied at once whatever the animate argument says.
void NetworkTopologyCanvas::setData(TopologyData data) {
    data_ = std::move(data);
    layout_ = CanvasLayout::compute(data_);
    const TopologySelection selection = selectionFor(selectedKey()).keptIn(data_);

    std::vector<TopologyNodeItem*> nodes;
    auto* host = new HostNodeItem;
    host->setPos(layout_.hostCenter);
    host->setLook(false, false, false);
    nodes.push_back(host);
    for (const auto& [network, center] : layout_.networkPositions) {
        auto* item = new NetworkNodeItem(network);
        item->setPos(center);
        item->setLook(selection.isNetworkHighlighted(data_, network),
                      selection.isNetworkDimmed(data_, network), false);
        nodes.push_back(item);
    }
    for (const auto& [vm, center] : layout_.vmPositions) {
        const auto [icon, custom] = iconSource_(vm);
        auto* item = new VMNodeItem(vm, data_.networks, icon, custom);
        item->setPos(center);
        item->setLook(selection.isVMSelected(vm), selection.isVMDimmed(vm), false);
        nodes.push_back(item);
    }
    for (const auto& [vm, center] : layout_.pfPositions) {
        // This key carries the machine's name, not its id; applyNodeStates and portForwardItem
        // depend on that form.
        auto* item = new PortForwardNodeItem("pf:" + QString::fromStdString(vm.name),
                                             portForwardRules(vm));
        item->setPos(center);
        item->setLook(false, selection.isPortForwardDimmed(vm), false);
        nodes.push_back(item);
    }
    for (auto* layer : linkLayers_) {
        layer->setBounds(QRectF(QPointF(0, 0), layout_.canvasSize));
        layer->update();
    }
    // While the diagram is being swapped, a call to applyNodeStates sets looks at once; later
    // selection changes animate.
    animateStates_ = false;
    setDiagram(layout_.canvasSize, std::move(nodes), {});
    animateStates_ = true;
    if (diagramAnimation()->state() == QAbstractAnimation::Running) {
        // Starts the links invisible, so they do not flash at full strength before the animation
        // delivers its first value.
        for (auto* layer : linkLayers_) layer->setOpacity(0);
    }
    viewport()->update();
}

// Gives the cards the look that follows from the current key. The host card has no branch and
// keeps the plain look from setData. Cards whose look does not change return early from setLook,
// so their animations are not restarted.
void NetworkTopologyCanvas::applyNodeStates() {
    const TopologySelection selection = this->selection();
    for (auto* node : nodes()) {
        if (auto* network = dynamic_cast<NetworkNodeItem*>(node)) {
            network->setLook(selection.isNetworkHighlighted(data_, network->network()),
                             selection.isNetworkDimmed(data_, network->network()), animateStates_);
        } else if (auto* vm = dynamic_cast<VMNodeItem*>(node)) {
            vm->setLook(selection.isVMSelected(vm->vm()), selection.isVMDimmed(vm->vm()),
                        animateStates_);
        } else if (auto* forward = dynamic_cast<PortForwardNodeItem*>(node)) {
            // Drops the three characters of "pf:" to get back the machine's name.
            const auto name = forward->key().mid(3).toStdString();
            for (const auto& [vm, center] : layout_.pfPositions) {
                if (vm.name == name) {
                    forward->setLook(false, selection.isPortForwardDimmed(vm), animateStates_);
                }
            }
        }
    }
    for (auto* layer : linkLayers_) layer->update();
}

// Looks through the items under the pointer from the top down, and from each one up through its
// parents, until it meets a card. That first card decides: host and port-forwarding cards clear
// the selection without reaching the base class, while other cards and empty space are left to it.
void NetworkTopologyCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The host and port-forwarding cards take no click: it clears the selection.
        for (QGraphicsItem* item : items(event->position().toPoint())) {
            for (QGraphicsItem* at = item; at != nullptr; at = at->parentItem()) {
                if (auto* node = dynamic_cast<TopologyNodeItem*>(at)) {
                    if (dynamic_cast<HostNodeItem*>(node) != nullptr ||
                        dynamic_cast<PortForwardNodeItem*>(node) != nullptr) {
                        setSelectedKey(std::nullopt);
                        event->accept();
                        return;
                    }
                    TopologyCanvas::mousePressEvent(event);
                    return;
                }
            }
        }
    }
    TopologyCanvas::mousePressEvent(event);
}

// The grid goes over the base background and covers the whole canvas, not just the exposed
// rectangle.
void NetworkTopologyCanvas::drawBackground(QPainter* painter, const QRectF& rect) {
    TopologyCanvas::drawBackground(painter, rect);
    TopologyGridBackground::paint(*painter, layout_.canvasSize,
                                  palette().color(QPalette::WindowText));
}

HostNodeItem* NetworkTopologyCanvas::hostItem() const {
    for (auto* node : nodes()) {
        if (auto* host = dynamic_cast<HostNodeItem*>(node)) return host;
    }
    return nullptr;
}

NetworkNodeItem* NetworkTopologyCanvas::networkItem(const common::UUID& id) const {
    for (auto* node : nodes()) {
        if (auto* network = dynamic_cast<NetworkNodeItem*>(node); network && network->network().id == id) {
            return network;
        }
    }
    return nullptr;
}

VMNodeItem* NetworkTopologyCanvas::vmItem(const std::string& name) const {
    for (auto* node : nodes()) {
        if (auto* vm = dynamic_cast<VMNodeItem*>(node); vm && vm->vm().name == name) return vm;
    }
    return nullptr;
}

// Compares whole keys, so the prefix here must match the one setData puts in front of the name.
PortForwardNodeItem* NetworkTopologyCanvas::portForwardItem(const std::string& name) const {
    for (auto* node : nodes()) {
        if (auto* forward = dynamic_cast<PortForwardNodeItem*>(node);
            forward && forward->key() == "pf:" + QString::fromStdString(name)) {
            return forward;
        }
    }
    return nullptr;
}

}  // namespace brennix
