/*
 * Checks the topology diagram's model without drawing anything: the positions
 * CanvasLayout::compute derives from a TopologyData, and the answers a TopologySelection gives
 * about highlighting, dimming and links. The helpers give networks, connections and machines
 * random ids, so a connection finds its network only through the id copied from it. Layout results
 * are therefore compared by machine name and coordinates. Selections behave as values: a toggle or
 * a refresh returns a new one, and the tests compare that with the selection they expect.
 */
#include <gtest/gtest.h>

#include "ui/networks/model/CanvasLayout.h"
#include "ui/networks/model/TopologySelection.h"

namespace brennix::test {
namespace {

TopologyNetworkInfo net(const std::string& name, std::int64_t colorIndex = 1) {
    TopologyNetworkInfo network;
    network.id = common::UUID::random();
    network.name = name;
    network.colorIndex = colorIndex;
    return network;
}

// Only the number of rules matters to these tests, so they stay default-constructed. The count
// must not be negative: the cast would turn it into a huge size and resize would throw.
TopologyConnection to(const TopologyNetworkInfo& network, int rules = 0) {
    TopologyConnection connection;
    connection.id = common::UUID::random();
    connection.networkId = network.id;
    connection.adapterName = "Network 1";
    connection.ipAddress = "DHCP";
    connection.portForwardingRules.resize(static_cast<std::size_t>(rules));
    return connection;
}

TopologyVMInfo machine(const std::string& name, std::vector<TopologyConnection> connections = {}) {
    TopologyVMInfo vm;
    vm.id = common::UUID::random();
    vm.name = name;
    vm.connections = std::move(connections);
    return vm;
}

// Reduces the layout's pairs to name and centre, so that an expected list can be written by hand
// although ids differ on each run. The order is kept and is part of the comparison.
std::vector<std::pair<std::string, QPointF>> placed(
    const std::vector<std::pair<TopologyVMInfo, QPointF>>& positions) {
    std::vector<std::pair<std::string, QPointF>> found;
    for (const auto& [vm, center] : positions) found.emplace_back(vm.name, center);
    return found;
}

using Placed = std::vector<std::pair<std::string, QPointF>>;

TEST(CanvasLayoutTest, WorkedExample) {
    const auto a = net("A");
    const auto b = net("B", 2);
    TopologyData data;
    data.networks = {a, b};
    data.vms = {machine("M1", {to(a)}), machine("M2", {to(a, 1)}), machine("U")};
    // The expected numbers fit a margin of 44 and bands of 148 per machine plus 30, with 178 for
    // an empty band. A's two machines take 326, from 44 to 370, centre 207; M1 sits at 44 + 15 +
    // 74 = 133 and M2 148 lower. B runs from 370 to 548, centre 459. U has no connection and
    // follows after a gap of 30: 548 + 30 + 74 = 652.
    const auto layout = CanvasLayout::compute(data);
    ASSERT_EQ(layout.networkPositions.size(), 2u);
    EXPECT_EQ(layout.networkPositions[0].second, QPointF(400, 207));
    EXPECT_EQ(layout.networkPositions[1].second, QPointF(400, 459));
    EXPECT_EQ(placed(layout.vmPositions),
              (Placed{{"M1", {690, 133}}, {"M2", {690, 281}}, {"U", {690, 652}}}));
    EXPECT_EQ(placed(layout.pfPositions), (Placed{{"M2", {965, 281}}}));
    // The host stands halfway between the outer networks, (207 + 459) / 2 = 333.
    EXPECT_EQ(layout.hostCenter, QPointF(130, 333));
    // The width is 1110 because M2 has a port forward; the cases below without a forwarding card
    // expect 840. The height is U's lower edge plus the margin, 652 + 74 + 44.
    EXPECT_EQ(layout.canvasSize, QSizeF(1110, 770));
    // Nothing but the data counts: the same data, the same layout.
    const auto again = CanvasLayout::compute(data);
    EXPECT_EQ(placed(again.vmPositions), placed(layout.vmPositions));
    EXPECT_EQ(again.canvasSize, layout.canvasSize);
}

TEST(CanvasLayoutTest, BandsAndEdgeCases) {
    const auto a = net("A");
    const auto b = net("B", 2);
    struct Case {
        std::string name;
        TopologyData data;
        Placed machines;
        Placed forwards;
        QPointF host;
        QSizeF size;
    };
    std::vector<Case> cases;
    cases.push_back({"one network one machine", {{a}, {machine("m", {to(a)})}},
                     {{"m", {690, 133}}}, {}, {130, 133}, {840, 266}});
    cases.push_back({"three machines",
                     {{a}, {machine("x", {to(a)}), machine("y", {to(a)}), machine("z", {to(a)})}},
                     {{"x", {690, 133}}, {"y", {690, 281}}, {"z", {690, 429}}},
                     {},
                     {130, 281},
                     {840, 562}});
    // The first connection decides the band, whatever the order of the networks.
    cases.push_back({"first connection", {{b, a}, {machine("m", {to(a), to(b)})}},
                     {{"m", {690, 207 + 178 - 74}}}, {}, {130, (133 + 311) / 2.0},
                     {840, 44 + 178 + 178 + 44}});
    // With no bands the two margins remain: height 44 + 44 = 88, the host in the middle.
    cases.push_back({"empty", {}, {}, {}, {130, 44}, {840, 88}});
    // Without networks the host cannot centre on them and takes half the canvas height, 414 / 2 =
    // 207.
    cases.push_back({"only unconnected", {{}, {machine("u"), machine("v")}},
                     {{"u", {690, 148}}, {"v", {690, 296}}}, {}, {130, (44 + 30 + 296 + 44) / 2.0},
                     {840, 44 + 30 + 296 + 44}});
    // The forward belongs to b, yet its card shares the machine's row in a's band: the row follows
    // the machine, not the connection that holds the rule.
    cases.push_back({"rule on the second connection", {{a, b}, {machine("m", {to(a), to(b, 2)})}},
                     {{"m", {690, 133}}}, {{"m", {965, 133}}}, {130, (133 + 311) / 2.0},
                     {1110, 444}});
    // The network "gone" is not in the data, so its machine gets no place, its rule no card, and
    // the canvas stays at 840.
    cases.push_back({"absent network", {{a}, {machine("lost", {to(net("gone"), 1)})}}, {}, {},
                     {130, 133}, {840, 266}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = CanvasLayout::compute(c.data);
        EXPECT_EQ(placed(layout.vmPositions), c.machines);
        EXPECT_EQ(placed(layout.pfPositions), c.forwards);
        EXPECT_EQ(layout.hostCenter, c.host);
        EXPECT_EQ(layout.canvasSize, c.size);
    }
}

// The rules of the diagram's selection over two networks: web on lab, db on NAT and lab (lab
// second).
TEST(TopologySelectionTest, HighlightDimAndLinkRules) {
    const auto nat = net("Default NAT", 0);
    const auto lab = net("lab", 1);
    const auto spare = net("spare", 2);
    TopologyData data;
    data.networks = {nat, lab, spare};
    data.vms = {machine("web", {to(lab, 1)}), machine("db", {to(nat), to(lab)})};
    // References into data.vms: the vector must not grow or be replaced while the rows and checks
    // below use them.
    const auto& web = data.vms[0];
    const auto& db = data.vms[1];

    struct Row {
        std::string name;
        TopologySelection selection;
        std::vector<bool> highlighted;  // nat, lab, spare
        std::vector<bool> dimmed;       // nat, lab, spare
        std::vector<bool> vmDimmed;     // web, db
        // One entry per connection, flattened machine by machine in the order the loop below
        // visits them; a new connection in the data shifts the later entries.
        std::vector<bool> strong;       // web-lab, db-nat, db-lab
        std::vector<bool> dot;          // web-lab, db-nat, db-lab
        // The link's opacity and the card's dimming are separate answers: with "nat" selected the
        // link keeps 0.45 while the card is dimmed, and only another machine's selection lowers
        // the link to 0.12.
        double webForwardLink;
        bool webForwardDimmed;
    };
    const std::vector<Row> rows = {
        {"nothing", {}, {0, 0, 0}, {0, 0, 0}, {0, 0}, {1, 1, 1}, {0, 0, 0}, 0.45, false},
        // The selected machine's own links stay strong, its port forwards' link too; the
        // other machine's are dimmed.
        {"web", {web.id, std::nullopt}, {0, 1, 0}, {1, 0, 1}, {0, 1}, {1, 0, 0}, {1, 0, 0}, 0.45,
         false},
        {"db", {db.id, std::nullopt}, {1, 1, 0}, {0, 0, 1}, {1, 0}, {0, 1, 1}, {0, 1, 1}, 0.12,
         true},
        {"nat", {std::nullopt, nat.id}, {1, 0, 0}, {0, 1, 1}, {1, 0}, {0, 1, 0}, {0, 1, 0}, 0.45,
         true},
        {"lab", {std::nullopt, lab.id}, {0, 1, 0}, {1, 0, 1}, {0, 0}, {1, 0, 1}, {1, 0, 1}, 0.45,
         false},
        {"unknown machine", {common::UUID::random(), std::nullopt}, {0, 0, 0}, {1, 1, 1}, {1, 1},
         {0, 0, 0}, {0, 0, 0}, 0.12, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& s = row.selection;
        std::vector<bool> highlighted, dimmed, vmDimmed, strong, dot;
        for (const auto& network : data.networks) {
            highlighted.push_back(s.isNetworkHighlighted(data, network));
            dimmed.push_back(s.isNetworkDimmed(data, network));
        }
        for (const auto& vm : data.vms) {
            vmDimmed.push_back(s.isVMDimmed(vm));
            for (const auto& connection : vm.connections) {
                strong.push_back(s.isLinkHighlighted(vm, connection));
                dot.push_back(s.hasLinkDot(vm, connection));
            }
        }
        EXPECT_EQ(highlighted, row.highlighted);
        EXPECT_EQ(dimmed, row.dimmed);
        EXPECT_EQ(vmDimmed, row.vmDimmed);
        EXPECT_EQ(strong, row.strong);
        EXPECT_EQ(dot, row.dot);
        EXPECT_EQ(s.portForwardLinkOpacity(web), row.webForwardLink);
        EXPECT_EQ(s.isPortForwardDimmed(web), row.webForwardDimmed);
        // An empty vmId compares unequal to any id, so this is true in the "db" row alone.
        EXPECT_EQ(s.isVMSelected(db), s.vmId == db.id);
    }
}

TEST(TopologySelectionTest, TogglesAndRefresh) {
    const auto lab = net("lab");
    TopologyData data;
    data.networks = {lab};
    data.vms = {machine("web", {to(lab)})};
    const auto web = data.vms[0].id;

    TopologySelection none;
    // A toggle leaves the selection it is called on unchanged, which is why none and
    // machineSelected can serve as expected values further down.
    const auto machineSelected = none.toggledVM(web);
    EXPECT_EQ(machineSelected, (TopologySelection{web, std::nullopt}));
    EXPECT_EQ(machineSelected.toggledVM(web), none);
    // A network while a machine is selected: the network alone.
    EXPECT_EQ(machineSelected.toggledNetwork(lab.id), (TopologySelection{std::nullopt, lab.id}));
    EXPECT_EQ(machineSelected.toggledNetwork(lab.id).toggledNetwork(lab.id), none);
    EXPECT_EQ(machineSelected.toggledNetwork(lab.id).toggledVM(web), machineSelected);

    // A rebuild: the machine has a new id, the custom network keeps its own.
    TopologyData rebuilt = data;
    rebuilt.vms[0].id = common::UUID::random();
    EXPECT_EQ(machineSelected.keptIn(rebuilt), none);
    EXPECT_EQ((TopologySelection{std::nullopt, lab.id}).keptIn(rebuilt),
              (TopologySelection{std::nullopt, lab.id}));
    // An id survives keptIn only while the new data still holds it, so the same network selection
    // that was just kept is now dropped.
    rebuilt.networks.clear();
    EXPECT_EQ((TopologySelection{std::nullopt, lab.id}).keptIn(rebuilt), none);
}

}  // namespace
}  // namespace brennix::test
