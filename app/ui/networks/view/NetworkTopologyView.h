#pragma once

#include <QMainWindow>
#include <boost/signals2/connection.hpp>

// moc cannot read the operating-system enumeration (its case named "linux").
#ifndef Q_MOC_RUN
#include "ui/networks/model/TopologyData.h"
#endif

class QStackedWidget;
class QToolBar;

namespace brennix {

class NetworkTopologyCanvas;
class WindowRouter;
struct UiContext;

// Registers "network-topology".
void registerNetworkTopologyWindow(WindowRouter& router, UiContext& context);

// "Network Topology": the host, its networks, the machines on them and their port forwarding as
// a zoomable diagram, built again when the window appears, on Refresh, when the library's list
// of machines changes and when the network list changes. Without networks and machines: "No
// Network Topology".
class NetworkTopologyView : public QMainWindow {
    Q_OBJECT
public:
    explicit NetworkTopologyView(UiContext& context, QWidget* parent = nullptr);

    void refreshTopology();
    const TopologyData& data() const;
    NetworkTopologyCanvas& canvas() const { return *canvas_; }
    bool isShowingEmptyState() const;
    QToolBar* toolbar() const { return toolbar_; }
    // The legend's entries, "name" per network in order.
    QStringList legendNames() const;
    int refreshCount() const { return refreshCount_; }

protected:
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

private:
    void registerWithMenuBar();
    void fillLegend();

    UiContext& context_;
    QStackedWidget* stack_;
    QWidget* empty_;
    // "The List Cannot Be Read" while the custom networks do not read; none otherwise.
    QWidget* unreadable_ = nullptr;
    NetworkTopologyCanvas* canvas_;
    QToolBar* toolbar_;
    QWidget* legend_;
    int refreshCount_ = 0;
    boost::signals2::scoped_connection networksChanged_;
};

}  // namespace brennix
