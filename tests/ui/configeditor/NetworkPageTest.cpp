/*
 * Checks the network page in two layers: first the free functions that decide about addresses,
 * rules and visible rows on plain Network values, then the page itself over a ConfigEditorModel.
 * Both layers use kNetworks, where an adapter's source name is looked up to find out whether it
 * may have a static address and port forwarding. The fixture feeds the page a fixed source list,
 * MAC address and suffix, so a click has a predictable result. Edits go from the widget into the
 * model, and its changed signal refreshes the page.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include "support/ui/UiTestApplication.h"
#include "ui/components/view/IconButtonView.h"
#include "ui/configeditor/model/NetworkPageLogic.h"
#include "ui/configeditor/view/NetworkPage.h"

namespace brennix::test {
namespace {

// Each network gets a random id, so two entries may share a name and still be distinct.
NetworkConfig customNetwork(const std::string& name, NetworkType type,
                            const std::string& subnet = "192.168.100.0") {
    NetworkConfig network;
    network.id = common::UUID::random();
    network.name = name;
    network.type = type;
    network.subnet = subnet;
    return network;
}

const std::vector<NetworkConfig> kNetworks{
    customNetwork("lab", NetworkType::shared),
    customNetwork("isolated", NetworkType::hostOnly, "10.9.0.0"),
    // A second entry of the same name: the first one counts.
    customNetwork("lab", NetworkType::hostOnly, "172.16.0.0"),
};

PortForwardingRule rule(const std::string& name, std::int64_t host) {
    PortForwardingRule r = newPortForwardingRule();
    r.name = name;
    r.hostPort = host;
    return r;
}

// A suffix of -1 means that no static address is set. Rules get host ports counting up from 8000,
// so with two rules they are 8000 and 8001.
Network adapterOn(const std::string& type, std::int64_t suffix, std::size_t rules) {
    Network network = Network::initDefault();
    network.type = type;
    network.ipSuffix = suffix;
    for (std::size_t i = 0; i < rules; ++i) {
        network.portForwardingRules.push_back(rule("rule " + std::to_string(i), 8000 + i));
    }
    return network;
}

// applySourceChange() reads the new source from network.type, so the caller must write that field
// first and call it afterwards. Every case starts with suffix 10 and two rules, which makes
// anything dropped visible.
TEST(NetworkPageLogicTest, ASourceChangeKeepsOrDropsTheAddressAndRules) {
    struct Case {
        std::string source;
        std::int64_t suffix;
        bool rulesKept;
    };
    const std::vector<Case> cases{
        {"lab", 10, true},             // shared custom network: nothing changes
        {"isolated", 10, false},       // host-only: rules go, the suffix stays
        {"Default (NAT)", -1, false},  // NAT, a bridge or an unknown name: both go
        {"br0", -1, false},
        {"deleted network", -1, false},
    };
    for (const auto& c : cases) {
        Network network = adapterOn(c.source, 10, 2);
        const auto before = network.portForwardingRules;
        applySourceChange(network, kNetworks);
        EXPECT_EQ(network.ipSuffix, c.suffix) << c.source;
        // decltype(before){} is an empty rule list of the same type, expected where the rules go.
        EXPECT_EQ(network.portForwardingRules, c.rulesKept ? before : decltype(before){})
            << c.source;
        EXPECT_EQ(network.type, c.source) << "the source itself is the page's to write";
    }
}

TEST(NetworkPageLogicTest, TheStaticToggleDrawsASuffixAndClearingDropsTheRules) {
    Network network = adapterOn("lab", -1, 0);
    // Every suffix from 2 to 254 can be drawn, both ends included, and none outside: drawn at
    // least 1,000 times and until both ends came (some 400 draws on average; 100,000 without
    // both ends would happen once in e^390 runs). 1,000 draws bring some 250 different suffixes;
    // fewer than 100 would happen once in far more than e^390 runs.
    std::set<std::int64_t> drawn;
    for (int i = 0; i < 100'000 && (i < 1'000 || !(drawn.contains(2) && drawn.contains(254)));
         ++i) {
        // The address is already on from the second round onwards, yet each call draws again; if
        // an existing suffix were kept, the set would hold a single value.
        setStaticIPEnabled(network, true);
        ASSERT_GE(network.ipSuffix, 2);
        ASSERT_LE(network.ipSuffix, 254);
        drawn.insert(network.ipSuffix);
    }
    EXPECT_TRUE(drawn.contains(2)) << "2 was never drawn";
    EXPECT_TRUE(drawn.contains(254)) << "254 was never drawn";
    EXPECT_GT(drawn.size(), 100u) << "the suffix is drawn, not fixed";

    network.portForwardingRules = {rule("web", 8080), rule("ssh", 2222)};
    setStaticIPEnabled(network, false);
    EXPECT_EQ(network.ipSuffix, -1);
    EXPECT_TRUE(network.portForwardingRules.empty());
    // A function passed as the third argument replaces the random draw. Turning the address back
    // on does not bring back the rules dropped before.
    setStaticIPEnabled(network, true, [] { return std::int64_t{77}; });
    EXPECT_EQ(network.ipSuffix, 77);
    EXPECT_TRUE(network.portForwardingRules.empty());
}

// The prefix joins the first three parts between dots: 10.1.2.3.4 gives 10.1.2, and 10.1 has too
// few parts and gives nothing. 10.1. counts as three parts, the last one empty, so its dot stays.
// With no network the prefix is empty.
TEST(NetworkPageLogicTest, SubnetPrefixAndShownRows) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> prefixes{
        {"192.168.100.0", "192.168.100"},
        {"10.1.2.3.4", "10.1.2"},
        {"10.1", ""},
        {"", ""},
        {"10.1.", "10.1."},
        {std::nullopt, ""},
    };
    for (const auto& [subnet, prefix] : prefixes) {
        std::optional<NetworkConfig> network;
        if (subnet) network = customNetwork("n", NetworkType::shared, *subnet);
        EXPECT_EQ(customNetworkSubnetPrefix(network), prefix) << subnet.value_or("(none)");
    }
    EXPECT_EQ(customNetworkFor("lab", kNetworks)->subnet, "192.168.100.0");
    EXPECT_FALSE(customNetworkFor("Lab", kNetworks)) << "names match exactly";

    struct Case {
        std::string source;
        std::int64_t suffix;
        bool feature;
        bool staticIP;
        bool forwarding;
    };
    // The static address row needs the host feature and a known custom network. Port forwarding
    // needs both of these, a shared network and a suffix within 2 to 254, so -1 and 300 hide it
    // while the address row stays.
    const std::vector<Case> cases{
        {"lab", 10, true, true, true},
        {"lab", -1, true, true, false},
        {"lab", 300, true, true, false},  // typed outside the range: the rules stay hidden
        {"isolated", 10, true, true, false},
        {"Default (NAT)", 10, true, false, false},
        {"lab", 10, false, false, false},  // a host without custom networks
    };
    for (const auto& c : cases) {
        const auto rows = networkPageRows(adapterOn(c.source, c.suffix, 0), kNetworks, c.feature);
        EXPECT_EQ(rows.staticIP, c.staticIP) << c.source << " " << c.suffix;
        EXPECT_EQ(rows.portForwarding, c.forwarding) << c.source << " " << c.suffix;
    }
}

TEST(NetworkPageLogicTest, RuleTableHeightNewRulesAndRemoval) {
    // One row gives 78 and each further row adds 46, up to a cap of 270. Five rules give 78 + 4 *
    // 46 = 262; six would give 308 and are cut to 270. An empty table is as high as one with a
    // single row.
    const std::vector<std::pair<std::size_t, int>> heights{
        {0, 78}, {1, 78}, {2, 124}, {5, 262}, {6, 270}, {1000000, 270}};
    for (const auto& [rules, height] : heights) {
        EXPECT_EQ(portForwardingTableHeight(rules), height) << rules;
    }

    // Rules are removed by id, so two new rules with otherwise equal values must still differ
    // there.
    const auto first = newPortForwardingRule();
    const auto second = newPortForwardingRule();
    EXPECT_NE(first.id, second.id);
    EXPECT_TRUE(first.name.empty());
    EXPECT_EQ(first.hostPort, 8080);
    EXPECT_EQ(first.guestPort, 80);
    EXPECT_EQ(first.protocol, PortForwardingProtocol::tcp);

    // Removing the middle rule keeps the order of the other two, and an id that is not in the list
    // changes nothing.
    Network network = adapterOn("lab", 10, 3);
    const auto kept = std::vector{network.portForwardingRules[0], network.portForwardingRules[2]};
    removePortForwardingRule(network, network.portForwardingRules[1].id);
    EXPECT_EQ(network.portForwardingRules, kept);
    removePortForwardingRule(network, common::UUID::random());
    EXPECT_EQ(network.portForwardingRules, kept);
}

class NetworkPageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { makeUiTestApplication(); }

    // Replaces any page and model from an earlier call, so a reference returned before is no
    // longer valid afterwards. The adapter under test becomes entry 1, and entry 0 is copied for
    // comparison.
    NetworkPage& open(const Network& adapter, bool customNetworks = true) {
        auto config = VirtualMachineConfig::initDefault();
        // The page edits the second adapter; the first must stay as it is.
        config.networks = {Network::initDefault(), adapter};
        other = config.networks[0];
        // The page was built over the current model and has to go before that model is replaced.
        page.reset();
        model = std::make_unique<ConfigEditorModel>(
            ConfigEditorInputs{"vm", ConfigType::virtualMachine, std::nullopt});
        model->load(config);
        // Tests pick sources by position in this list: 0 is NAT, 1 is br0, 2 is lab and 3 is
        // isolated. The last two functions stand in for the MAC generator and the suffix draw.
        NetworkPageSources sources{{"Default (NAT)", "br0", "lab", "isolated"},
                                   [] { return kNetworks; },
                                   customNetworks,
                                   [] { return std::string("02:00:00:00:00:2a"); },
                                   [] { return std::int64_t{42}; }};
        page = std::make_unique<NetworkPage>(*model, 1, sources);
        QObject::connect(model.get(), &ConfigEditorModel::changed, page.get(),
                         [p = page.get()] { p->refresh(); });
        page->show();
        return *page;
    }

    const Network& adapter() const { return model->config().networks.at(1); }

    // Returns null when the cell is empty or holds another kind of widget. The table owns the
    // widget, so callers must not delete it.
    template <class Widget>
    Widget* cell(int row, int column) const {
        return qobject_cast<Widget*>(page->ruleTable()->cellWidget(row, column));
    }

    // The page is declared last and so destroyed first, while the model it refers to still exists.
    Network other;
    std::unique_ptr<ConfigEditorModel> model;
    std::unique_ptr<NetworkPage> page;
};

TEST_F(NetworkPageTest, SourceMacAndStaticAddressWriteTheAdapter) {
    auto& p = open(adapterOn("Default (NAT)", -1, 0));
    ASSERT_EQ(p.sourcePicker()->count(), 4);
    EXPECT_EQ(p.sourcePicker()->currentText(), "Default (NAT)");
    EXPECT_FALSE(p.staticIPRow()->isVisible());
    EXPECT_FALSE(p.portForwardingSection()->isVisible());

    p.generateMacButton()->click();
    EXPECT_EQ(adapter().macAddress, "02:00:00:00:00:2a");
    EXPECT_EQ(p.macField()->text(), "02:00:00:00:00:2a");
    // Selecting everything first makes the typed text replace the generated address; otherwise the
    // keys would be added to it.
    p.macField()->selectAll();
    QTest::keyClicks(p.macField(), "aa:bb");
    EXPECT_EQ(adapter().macAddress, "aa:bb") << "a typed address is kept as typed";

    p.sourcePicker()->setCurrentIndex(2);
    // setCurrentIndex() alone does not emit activated(), so the signal is sent by hand to act as
    // the user's choice.
    emit p.sourcePicker()->activated(2);
    EXPECT_EQ(adapter().type, "lab");
    EXPECT_TRUE(p.staticIPRow()->isVisible());
    // Choosing lab only offers a static address. The suffix is still -1, so the switch is off and
    // the field hidden until the click below draws 42.
    EXPECT_FALSE(p.staticIPSwitch()->isChecked());
    EXPECT_FALSE(p.suffixField()->isVisible());

    p.staticIPSwitch()->click();
    EXPECT_EQ(adapter().ipSuffix, 42);
    EXPECT_TRUE(p.suffixField()->isVisible());
    // The label adds a dot to the prefix, so that label and field read together as 192.168.100.42.
    EXPECT_EQ(p.subnetPrefixLabel()->text(), "192.168.100.");
    EXPECT_EQ(p.suffixField()->field()->text(), "42");
    EXPECT_TRUE(p.portForwardingSection()->isVisible());
    p.suffixField()->stepBy(1);
    EXPECT_EQ(adapter().ipSuffix, 43);

    // Leaving the custom network drops the address.
    p.sourcePicker()->setCurrentIndex(1);
    emit p.sourcePicker()->activated(1);
    EXPECT_EQ(adapter().type, "br0");
    EXPECT_EQ(adapter().ipSuffix, -1);
    EXPECT_FALSE(p.staticIPRow()->isVisible());
    EXPECT_EQ(model->config().networks.at(0), other);
}

// Index -1 is how a combo box shows that nothing is selected. Opening the page must not write an
// offered source over the stored name, which would move the adapter without the user asking.
TEST_F(NetworkPageTest, AnUnofferedSourceShowsNoSelectionAndStays) {
    auto& p = open(adapterOn("vanished bridge", -1, 0));
    EXPECT_EQ(p.sourcePicker()->currentIndex(), -1);
    EXPECT_EQ(adapter().type, "vanished bridge");
}

TEST_F(NetworkPageTest, RulesAreAddedEditedAndRemovedByTheirRow) {
    auto& p = open(adapterOn("lab", 10, 0));
    EXPECT_TRUE(p.portForwardingSection()->isVisible());
    EXPECT_EQ(p.ruleTable()->rowCount(), 0);
    EXPECT_EQ(p.ruleTable()->height(), 78);

    p.addRuleButton()->click();
    p.addRuleButton()->click();
    ASSERT_EQ(adapter().portForwardingRules.size(), 2u);
    ASSERT_EQ(p.ruleTable()->rowCount(), 2);
    EXPECT_EQ(p.ruleTable()->height(), 124);
    auto* name = cell<QLineEdit>(1, NetworkPage::nameColumn);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->placeholderText(), "e.g. Web Server");
    // The field shows thousands separators, so the default port 8080 reads 8,080, while the digits
    // typed below go in without one.
    EXPECT_EQ(cell<IntegerField>(1, NetworkPage::hostPortColumn)->text(), "8,080");
    EXPECT_EQ(cell<IntegerField>(1, NetworkPage::guestPortColumn)->text(), "80");
    EXPECT_EQ(cell<QComboBox>(1, NetworkPage::protocolColumn)->currentText(), "TCP");

    // Each key changes the model and so triggers refresh(), yet the same widget goes on receiving
    // keys. Refreshing therefore has to leave a row's editors in place while the rows stay the
    // same.
    QTest::keyClicks(name, "Web");
    auto* host = cell<IntegerField>(1, NetworkPage::hostPortColumn);
    host->selectAll();
    QTest::keyClicks(host, "8443");
    auto* protocol = cell<QComboBox>(1, NetworkPage::protocolColumn);
    protocol->setCurrentIndex(1);
    emit protocol->activated(1);
    const auto& second = adapter().portForwardingRules.at(1);
    EXPECT_EQ(second.name, "Web");
    EXPECT_EQ(second.hostPort, 8443);
    EXPECT_EQ(second.protocol, PortForwardingProtocol::udp);
    EXPECT_EQ(adapter().portForwardingRules.at(0).name, "") << "only the edited row changes";
    EXPECT_EQ(adapter().portForwardingRules.at(0).hostPort, 8080);

    // The id is copied because second refers into the rule list, and removing row 0 shifts that
    // list.
    const auto secondId = second.id;
    // The button sits inside a container widget in its cell, so it is searched for as a child
    // rather than cast from the cell.
    auto* remove = page->ruleTable()->cellWidget(0, NetworkPage::removeColumn)
                       ->findChild<IconButtonView*>();
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->toolTip(), "Remove rule");
    remove->click();
    // Lets events queued by the click run before the rows are counted.
    QCoreApplication::processEvents();
    ASSERT_EQ(adapter().portForwardingRules.size(), 1u);
    EXPECT_EQ(adapter().portForwardingRules.at(0).id, secondId);
    ASSERT_EQ(p.ruleTable()->rowCount(), 1);
    // The former second row is now row 0 and must show its own name, not that of the removed rule.
    EXPECT_EQ(cell<QLineEdit>(0, NetworkPage::nameColumn)->text(), "Web");

    // Turning the address off drops the rules and hides the section.
    p.staticIPSwitch()->click();
    EXPECT_EQ(adapter().ipSuffix, -1);
    EXPECT_TRUE(adapter().portForwardingRules.empty());
    EXPECT_FALSE(p.portForwardingSection()->isVisible());
}

// Rules added elsewhere (zelk, the REST interface) to an adapter that cannot bind them are not
// hidden silently: the page says how many are not set up and why, until the adapter can.
TEST_F(NetworkPageTest, RulesThatCannotBeBoundAreSaidWithTheReason) {
    auto& nat = open(adapterOn("Default (NAT)", -1, 1));
    EXPECT_TRUE(nat.unboundRulesNote()->isVisible());
    EXPECT_EQ(nat.unboundRulesNote()->text(),
              "1 port forwarding rule is not set up: the adapter is not on a custom host network "
              "(\"Default (NAT)\").");

    // This call destroys the page behind nat, so nat must not be used from here on. The reason
    // differs from the first case: lab is a custom network, but suffix -1 reserves no host number.
    auto& p = open(adapterOn("lab", -1, 2));
    EXPECT_FALSE(p.portForwardingSection()->isVisible());
    EXPECT_TRUE(p.unboundRulesNote()->isVisible());
    EXPECT_EQ(p.unboundRulesNote()->text(),
              "2 port forwarding rules are not set up: the adapter reserves no host number "
              "(2-254) on \"lab\".");
    // A reserved host number sets them up: the table shows them and the note goes.
    p.staticIPSwitch()->click();
    EXPECT_EQ(adapter().ipSuffix, 42);
    EXPECT_EQ(adapter().portForwardingRules.size(), 2u);
    EXPECT_TRUE(p.portForwardingSection()->isVisible());
    EXPECT_FALSE(p.unboundRulesNote()->isVisible());
}

TEST_F(NetworkPageTest, WithoutCustomNetworksOnlySourceAndMacAreShown) {
    // A lab adapter with suffix 10 would normally show both parts, so it is the missing host
    // feature that hides them here.
    auto& p = open(adapterOn("lab", 10, 1), false);
    EXPECT_FALSE(p.staticIPRow()->isVisible());
    EXPECT_FALSE(p.portForwardingSection()->isVisible());
    // The rules still follow a change of source.
    p.sourcePicker()->setCurrentIndex(0);
    // Index 0 is NAT, which can hold neither, so suffix 10 and the one rule are cleared although
    // their rows were hidden.
    emit p.sourcePicker()->activated(0);
    EXPECT_EQ(adapter().ipSuffix, -1);
    EXPECT_TRUE(adapter().portForwardingRules.empty());
}

}  // namespace
}  // namespace brennix::test
