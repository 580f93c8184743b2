/*
 * Drives the real topology window over a small library and checks what it draws, how clicks move
 * the selection, when it rebuilds, its empty state and its zoom. The fixture writes the
 * configurations, loads the library and registers the window with a router; each window test then
 * opens the window and reads its state through the canvas and the cards. Clicks go through the
 * viewport, so the diagram's animation has to be finished first. The last tests build cards
 * directly, without a window, and check their texts, their height and the colours they paint.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPropertyAnimation>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "library/ConfigUnreadable.h"
#include "stores/NetworkStore.h"
#include "support/LibrarySetup.h"
#include "support/TestFiles.h"
#include "support/StateHandle.h"
#include "support/ui/TestUiContext.h"
#include "support/ui/UiLibraryFixture.h"
#include "support/ui/UiTestApplication.h"
#include "ui/components/TopMenuManager.h"
#include "ui/components/WindowRouter.h"
#include "ui/components/model/ColorContrast.h"
#include "ui/components/view/Appearance.h"
#include "ui/components/view/SymbolIcon.h"
#include "ui/networks/view/NetworkTopologyCanvas.h"
#include "ui/networks/view/NetworkTopologyItems.h"
#include "ui/networks/view/NetworkTopologyView.h"

namespace brennix::test {
namespace {

// The fixture's library plus "web" (on the custom network "lab" with one TCP rule 8080 → 80)
// and "db" (on "Default (NAT)" and on "lab" with the reserved host number 23).
class NetworkTopologyViewTest : public UiLibraryTest {
protected:
    void SetUp() override {
        UiLibraryTest::SetUp();
        lab.id = common::UUID::random();
        lab.name = "lab";
        lab.subnet = "10.0.7.0";
        // The network and both configurations are in place before loadItems, and the window is
        // registered last, so its first build already sees the whole set.
        NetworkStore::shared().setNetworks({lab});
        writeMachineConfig(bundle("web"), "web", [](VirtualMachineConfig& config) {
            Network adapter = Network::initDefault();
            adapter.type = "lab";
            PortForwardingRule rule;
            rule.hostPort = 8080;
            rule.guestPort = 80;
            adapter.portForwardingRules = {rule};
            config.networks = {adapter};
        });
        writeMachineConfig(bundle("db"), "db", [](VirtualMachineConfig& config) {
            Network nat = Network::initDefault();
            Network onLab = Network::initDefault();
            onLab.name = "Network 2";
            onLab.type = "lab";
            onLab.ipSuffix = 23;
            config.networks = {nat, onLab};
        });
        library->loadItems();
        ui = std::make_unique<TestUiContext>(*library, router);
        registerNetworkTopologyWindow(router, ui->context);
    }

    void TearDown() override {
        // Windows go before the context that was handed over at their registration; resetting ui
        // first would leave open windows with a context that is gone.
        deleteUiTopLevelWindows();
        ui.reset();
        UiLibraryTest::TearDown();
    }

    // Gives null when the router returns no window of this type, so callers assert on it before
    // use. Pending events are run so that work queued during opening is done before the test
    // looks.
    NetworkTopologyView* open() {
        auto* window =
            dynamic_cast<NetworkTopologyView*>(router.open("network-topology", "network-topology"));
        QCoreApplication::processEvents();
        return window;
    }

    // Finishes the diagram's fade so that cards sit at their places.
    static void settle(NetworkTopologyView& window) {
        auto* animation = window.canvas().diagramAnimation();
        if (animation->state() == QAbstractAnimation::Running) {
            // Jumping to the end time applies the final values at once, and a running animation
            // stops there, so no test has to wait in real time.
            animation->setCurrentTime(animation->duration());
        }
    }

    // A card's position is its centre, so the item's scene position, mapped through the view's
    // current scroll and zoom, is the point to hit. It goes to the viewport because a graphics
    // view receives its mouse events there.
    void click(NetworkTopologyView& window, const QGraphicsItem& item) {
        settle(window);
        auto& canvas = window.canvas();
        QTest::mouseClick(canvas.viewport(), Qt::LeftButton, {},
                          canvas.mapFromScene(item.scenePos()));
    }

    NetworkConfig lab;
    WindowRouter router;
    std::unique_ptr<TestUiContext> ui;
};

TEST_F(NetworkTopologyViewTest, DrawsTheNetworksMachinesAndPortForwarding) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), "Network Topology");
    EXPECT_TRUE(window->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_FALSE(window->isShowingEmptyState());
    std::vector<QString> menus;
    for (QAction* menu : window->menuBar()->actions()) menus.push_back(menu->text());
    EXPECT_EQ(menus, (std::vector<QString>{"Tools", "Help"}));
    EXPECT_EQ(window->legendNames(), (QStringList{"Default NAT", "lab"}));

    auto& canvas = window->canvas();
    auto* host = canvas.hostItem();
    ASSERT_NE(host, nullptr);
    auto* labCard = canvas.networkItem(lab.id);
    ASSERT_NE(labCard, nullptr);
    EXPECT_EQ(networkColor(labCard->network().colorIndex), QColor(175, 82, 222));  // purple
    EXPECT_EQ(labCard->typeLabel(), "Shared");
    // The default NAT network leads the list, ahead of the custom one. Its id is not known to the
    // fixture, so it is taken from the window's data.
    const auto& nat = window->data().networks.front();
    EXPECT_TRUE(nat.isDefaultNAT);
    EXPECT_EQ(canvas.networkItem(nat.id)->typeLabel(), "Shared NAT");

    auto* db = canvas.vmItem("db");
    auto* web = canvas.vmItem("web");
    ASSERT_NE(db, nullptr);
    ASSERT_NE(web, nullptr);
    // One row per adapter in configuration order: the NAT adapter has no reserved number and shows
    // DHCP, the second one shows its fixed address in the colour of lab's card.
    const auto rows = db->adapterRows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first->ipAddress, "DHCP");
    EXPECT_EQ(rows[1].first->ipAddress, "10.0.7.23");
    EXPECT_EQ(rows[1].second, QColor(175, 82, 222));
    auto* forward = canvas.portForwardItem("web");
    ASSERT_NE(forward, nullptr);
    EXPECT_EQ(forward->ruleTexts(), QStringList{QString::fromUtf8("8080 \u2192 80 TCP")});
    // No rules, no card: a lookup for a machine without port forwarding gives null rather than an
    // empty card.
    EXPECT_EQ(canvas.portForwardItem("db"), nullptr);
    // Every card at its place in the layout, the forwarding card on web's row.
    settle(*window);
    EXPECT_EQ(forward->pos().y(), web->pos().y());
    EXPECT_EQ(forward->pos().x(), CanvasLayout::kPortForwardX);
    EXPECT_EQ(host->pos(), canvas.layout().hostCenter);

    // Clicking db dims web and highlights both of db's networks with their details.
    click(*window, *db);
    EXPECT_TRUE(canvas.selection().vmId.has_value());
    EXPECT_TRUE(db->isEmphasised());
    EXPECT_TRUE(web->isDimmedCard());
    EXPECT_FALSE(db->isDimmedCard());
    // The forwarding card dims along with the machine it belongs to, here web, although web's
    // network is highlighted.
    EXPECT_TRUE(forward->isDimmedCard());
    EXPECT_TRUE(labCard->isEmphasised());
    EXPECT_TRUE(canvas.networkItem(nat.id)->isEmphasised());
    EXPECT_TRUE(labCard->showsDetails());  // its mask
    // Dimming eases over 0.2 s, a network's highlight over 0.25 s.
    EXPECT_EQ(web->fadeAnimation()->endValue().toDouble(), 0.3);
    EXPECT_EQ(web->fadeAnimation()->duration(), 200);
    EXPECT_EQ(labCard->emphasisAnimation()->endValue().toDouble(), 1.0);
    EXPECT_EQ(labCard->emphasisAnimation()->duration(), 250);
    EXPECT_EQ(db->emphasisAnimation()->duration(), 200);
    // Again: nothing selected.
    click(*window, *db);
    EXPECT_TRUE(canvas.selection().isEmpty());
    EXPECT_FALSE(web->isDimmedCard());
    // The network, then a click on the host clears it.
    click(*window, *labCard);
    EXPECT_EQ(canvas.selection().networkId, lab.id);
    // Both machines have an adapter on lab, so neither dims. The NAT network does, even though db
    // is on it too: a selected network does not spread to the other networks of its machines.
    EXPECT_FALSE(web->isDimmedCard());
    EXPECT_FALSE(db->isDimmedCard());
    EXPECT_TRUE(canvas.networkItem(nat.id)->isDimmedCard());
    click(*window, *host);
    EXPECT_TRUE(canvas.selection().isEmpty());
}

// A machine whose configuration does not read says so on its card, every word of it: each line
// under the name fits its place whole, and the place lies on the card.
TEST_F(NetworkTopologyViewTest, AnUnreadableConfigurationIsSaidWholeOnTheCard) {
    writeText(configFilePath(bundle("web")), "{ not a configuration");
    // SetUp has already loaded the library with a readable configuration, so that one is dropped
    // to make the broken text count. Both steps come before open(), which builds the diagram.
    library->dropConfig("web");
    auto* window = open();
    ASSERT_NE(window, nullptr);
    window->resize(900, 600);
    window->show();
    settle(*window);
    auto* web = window->canvas().vmItem("web");
    ASSERT_NE(web, nullptr);
    ASSERT_TRUE(web->vm().configUnreadable.has_value());

    const auto lines = web->statusTexts();
    QStringList said;
    for (const auto& line : lines) {
        said << line.text;
        SCOPED_TRACE(line.text.toStdString());
        // Measures the text with the font, flags and place the card itself uses, so text that is
        // too wide or too tall for its place shows up as a larger rectangle. Half a pixel is
        // allowed for rounding in the font metrics.
        const QRectF needed = QFontMetricsF(line.font).boundingRect(line.rect, line.flags, line.text);
        EXPECT_LE(needed.width(), line.rect.width() + 0.5);
        EXPECT_LE(needed.height(), line.rect.height() + 0.5);
        EXPECT_TRUE(web->cardRect().contains(line.rect))
            << "the text lies outside the card";
    }
    // The message may be spread over several lines, so they are joined with spaces before the
    // search.
    EXPECT_TRUE(said.join(' ').contains(QString::fromUtf8(kConfigUnreadable.data())))
        << said.join('|').toStdString();

    // For a look by eye: the view as drawn, around the card.
    window->canvas().centerOn(web);
    QCoreApplication::processEvents();
    // Each run overwrites this picture. Saving is part of the test: a temporary directory that
    // cannot be written to makes it fail.
    const QString shot = QDir::temp().filePath("network-topology-unreadable.png");
    EXPECT_TRUE(window->grab().save(shot)) << shot.toStdString();
}

TEST_F(NetworkTopologyViewTest, RebuildsOnTheNetworkListAndTheMachineListOnly) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    // Later counts are relative to this one, which is the single build made by opening.
    const int opened = window->refreshCount();
    EXPECT_EQ(opened, 1);
    auto& canvas = window->canvas();
    click(*window, *canvas.networkItem(lab.id));
    ASSERT_EQ(canvas.selection().networkId, lab.id);

    // A rename redraws at once; the custom network stays selected.
    auto renamed = lab;
    renamed.name = "lab2";
    NetworkStore::shared().setNetworks({renamed});
    EXPECT_EQ(window->refreshCount(), opened + 1);
    EXPECT_EQ(window->legendNames(), (QStringList{"Default NAT"}));  // adapters still say "lab"
    // The adapters name their network by text, so none of them is on "lab2" and the network is not
    // drawn. A selection lasts only while its network is in the data, hence nothing is selected
    // here.
    EXPECT_EQ(canvas.selection().networkId, std::nullopt);
    NetworkStore::shared().setNetworks({lab});
    EXPECT_EQ(window->refreshCount(), opened + 2);
    click(*window, *canvas.networkItem(lab.id));
    ASSERT_EQ(canvas.selection().networkId, lab.id);
    // Setting an equal list still rebuilds, which counts below, but lab keeps its id and stays
    // selected.
    NetworkStore::shared().setNetworks({lab});
    EXPECT_EQ(canvas.selection().networkId, lab.id);

    // The library's list: one rebuild, machines get new ids so a machine selection goes.
    click(*window, *canvas.vmItem("db"));
    ASSERT_TRUE(canvas.selection().vmId.has_value());
    ui->library.itemsChanged();
    // Three network lists after opening and this one signal make four rebuilds; clicks add none.
    EXPECT_EQ(window->refreshCount(), opened + 4);
    EXPECT_TRUE(canvas.selection().isEmpty());

    // Activation registers the menu bar's view again without a rebuild.
    TopMenuManager::shared().activeView = nullptr;
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(window, &activate);
    EXPECT_EQ(TopMenuManager::shared().activeView, window);
    EXPECT_EQ(window->refreshCount(), opened + 4);

    // Help without a main window does nothing.
    auto* help = window->findChild<QWidget*>("topologyHelp");
    ASSERT_NE(help, nullptr);
    QTest::mouseClick(help, Qt::LeftButton);
    EXPECT_TRUE(ui->services.reports().empty());
}

TEST_F(NetworkTopologyViewTest, ShowsTheEmptyStateWithoutNetworksAndMachines) {
    // The bundles leave the disk first and loadItems then takes them off the list; the window
    // opens after both, so its very first build has nothing to show.
    for (const auto& name : library->items()) std::filesystem::remove_all(bundle(name));
    NetworkStore::shared().setNetworks({});
    library->loadItems();
    auto* window = open();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isShowingEmptyState());
    EXPECT_TRUE(window->legendNames().isEmpty());
    bool title = false;
    for (auto* label : window->findChildren<QLabel*>()) {
        title = title || label->text() == "No Network Topology";
    }
    EXPECT_TRUE(title);

    // A bridge-less host with an unused network shows nothing; a machine on it the diagram.
    NetworkStore::shared().setNetworks({lab});
    EXPECT_TRUE(window->isShowingEmptyState());
    writeMachineConfig(bundle("solo"), "solo", [](VirtualMachineConfig& config) {
        Network adapter = Network::initDefault();
        adapter.type = "lab";
        config.networks = {adapter};
    });
    // The library reads the new bundle before the signal goes out. In the other order the window
    // would rebuild from the old list and stay empty.
    library->loadItems();
    ui->library.itemsChanged();
    EXPECT_FALSE(window->isShowingEmptyState());
    // The legend holds only networks that a machine uses: solo has no NAT adapter, so "Default
    // NAT" is missing.
    EXPECT_EQ(window->legendNames(), QStringList{"lab"});
}

TEST_F(NetworkTopologyViewTest, ZoomStepsAndPinches) {
    auto* window = open();
    ASSERT_NE(window, nullptr);
    auto& canvas = window->canvas();
    // The buttons are found by object name, which is the name of their symbol; changing a symbol's
    // name breaks these lookups.
    auto* in = canvas.zoomPanel()->findChild<QToolButton*>("plus.magnifyingglass");
    auto* out = canvas.zoomPanel()->findChild<QToolButton*>("minus.magnifyingglass");
    auto* reset = canvas.zoomPanel()->findChild<QToolButton*>("arrow.uturn.backward.circle");
    ASSERT_TRUE(in && out && reset);
    for (int i = 0; i < 4; ++i) in->click();
    // Four steps of 0.2 add up to 1.7999999999999998 in floating point, and the label cuts off the
    // fraction of a percent instead of rounding: 179, not 180.
    EXPECT_EQ(canvas.zoomLabel()->text(), "179%");
    for (int i = 0; i < 4; ++i) in->click();
    // Eight steps would reach 2.6, so the scale is held at its upper limit of 2.5. Twelve steps
    // down would then pass below zero-point-four to 0.1, and the lower limit keeps it at 40%.
    EXPECT_EQ(canvas.zoom().zoomScale(), 2.5);
    EXPECT_EQ(canvas.zoomLabel()->text(), "250%");
    for (int i = 0; i < 12; ++i) out->click();
    EXPECT_EQ(canvas.zoomLabel()->text(), "40%");
    reset->click();
    // The next button step starts from the scale the pinch left: 1.3 - 0.2 = 1.1. That comparison
    // tolerates rounding, while the reset below sets exactly 1.0.
    canvas.pinch(1.3, true);
    out->click();
    EXPECT_DOUBLE_EQ(canvas.zoom().zoomScale(), 1.1);
    reset->click();
    EXPECT_EQ(canvas.zoom().zoomScale(), 1.0);
    EXPECT_EQ(canvas.zoomLabel()->text(), "100%");
}

TEST(NetworkTopologyItemsTest, SymbolsGridAndCardTexts) {
    // Icons and pixmaps need a running GUI application, and this test has no fixture to create
    // one.
    makeUiTestApplication();
    for (const char* symbol :
         {"desktopcomputer", "network", "cable.connector.horizontal", "globe.americas.fill",
          "lock.shield.fill", "square.grid.3x3.fill", "arrow.left.and.right", "cable.connector",
          "6.circle.fill", "arrow.left.arrow.right", "arrow.right", "network.slash",
          "arrow.clockwise", "questionmark.circle"}) {
        EXPECT_FALSE(SymbolIcon::icon(symbol).isNull()) << symbol;
    }
    const auto dots = TopologyGridBackground::dots(QSizeF(840, 266));
    // Dots stand 24 apart, starting 24 in from the corner, with the far edge included: 840 / 24 =
    // 35 columns and 266 / 24 = 11 whole rows, the last at 264.
    EXPECT_EQ(dots.size(), 35u * 11u);
    EXPECT_EQ(dots.front(), QPointF(24, 24));
    EXPECT_EQ(dots.back(), QPointF(840, 264));

    TopologyNetworkInfo network;
    network.id = common::UUID::random();
    network.name = "lab";
    network.networkType = NetworkType::shared;
    network.ipv6Enabled = true;
    NetworkNodeItem plain(network);
    // Only IPv6 is filled in on this network, so it is the only detail row.
    EXPECT_EQ(plain.detailRows().size(), 1u);
    EXPECT_EQ(std::get<2>(plain.detailRows()[0]), "Enabled");
    const double closed = plain.cardHeight();
    // The first argument highlights the card, which then opens and grows by its details. With IPv6
    // off there are no rows, so the highlighted card below stays closed.
    plain.setLook(true, false, false);
    EXPECT_GT(plain.cardHeight(), closed);
    network.ipv6Enabled = false;
    NetworkNodeItem bare(network);
    bare.setLook(true, false, false);
    EXPECT_FALSE(bare.showsDetails());
    for (const auto& [type, label] :
         std::vector<std::pair<std::optional<NetworkType>, QString>>{
             {NetworkType::hostOnly, "Host"}, {std::nullopt, "Custom"}, {NetworkType::shared, "Shared"}}) {
        network.networkType = type;
        EXPECT_EQ(NetworkNodeItem(network).typeLabel(), label);
    }
    // The type is still shared from the loop's last round, so this shows that bridging decides the
    // label before the type does.
    network.isBridged = true;
    EXPECT_EQ(NetworkNodeItem(network).typeLabel(), "Bridged");

    PortForwardingRule named;
    named.name = "web";
    named.hostPort = 18080;
    named.guestPort = 8080;
    named.protocol = PortForwardingProtocol::udp;
    // A named rule puts its name before the ports; the unnamed rule in the window test shows the
    // ports and protocol alone.
    PortForwardNodeItem rules("pf:x", {{named, QColor(Qt::red)}});
    EXPECT_EQ(rules.ruleTexts(), QStringList{QString::fromUtf8("web: 18080 \u2192 8080 UDP")});
}

// A stopped machine's dot stands 3:1 apart from its card, in both appearances.
TEST(NetworkTopologyItemsTest, AStoppedMachinesDotStandsApartFromItsCard) {
    makeUiTestApplication();
    TopologyVMInfo vm;
    vm.id = common::UUID::random();
    vm.name = "web";
    // One item is painted in both appearances, so it has to pick its colours while painting, not
    // when it is built.
    VMNodeItem item(vm, {}, QPixmap(), false);
    const QRectF bounds = item.boundingRect();
    const QRectF card = item.cardRect();
    for (const AppAppearance appearance : {AppAppearance::light, AppAppearance::dark}) {
        SCOPED_TRACE(toText(appearance));
        applyAppearance(appearance);
        QImage image(bounds.size().toSize(), QImage::Format_ARGB32);
        // The appearance is applied before the palette is read, so the background matches the
        // theme being tested.
        image.fill(QApplication::palette().color(QPalette::Window));
        {
            // The inner block ends the painter before any pixel is read. Shifting by the bounds'
            // corner maps item coordinates, which may be negative, onto the image, and the same
            // shift returns in the sample points below. Option and widget are null, so paint must
            // do without them.
            QPainter painter(&image);
            painter.translate(-bounds.topLeft());
            item.paint(&painter, nullptr, nullptr);
        }
        // The dot below the name, beside the state's word, and the card's right margin level
        // with it.
        const QColor dot =
            image.pixelColor((card.topLeft() + QPointF(57.5, 35) - bounds.topLeft()).toPoint());
        const QColor fill =
            image.pixelColor((card.topRight() + QPointF(-6, 35) - bounds.topLeft()).toPoint());
        EXPECT_GE(contrastRatio(dot, fill), kControlContrast)
            << dot.name().toStdString() << " on " << fill.name().toStdString();
    }
    // The appearance holds for the whole application, so it is set to light again for tests that
    // run later. Failed expectations above do not leave the test, so this line is still reached.
    applyAppearance(AppAppearance::light);
}

}  // namespace
}  // namespace brennix::test
