#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "ui/configeditor/model/NetworkPageLogic.h"
#include "ui/configeditor/view/ConfigPage.h"

class QComboBox;
class QLabel;
class QTableWidget;

namespace brennix {

class IconButtonView;
class NetworkStore;

// What the network page reads besides the configuration.
struct NetworkPageSources {
    // The source names offered, in order ("Default (NAT)", bridges, custom networks).
    std::vector<std::string> interfaces;
    // The custom networks (or why they do not read), read again whenever the page is brought
    // up to date.
    std::function<common::StoredRead<std::vector<NetworkConfig>>()> networks;
    // The host has custom networks: static addresses and port forwarding are offered.
    bool customNetworks = false;
    // A fresh locally administered MAC address.
    std::function<std::string()> makeMac;
    // A static address suffix in 2…254 (a secure random draw when empty).
    std::function<std::int64_t()> drawSuffix;
};

// One network adapter: its source, MAC address and, on a custom network, a static address
// and the host ports forwarded to the guest.
class NetworkPage : public ConfigPage {
    Q_OBJECT
public:
    NetworkPage(ConfigEditorModel& model, std::size_t networkIndex, NetworkPageSources sources,
                QWidget* parent = nullptr);

    void refresh() override;

    QComboBox* sourcePicker() const { return source_; }
    QLineEdit* macField() const { return mac_; }
    IconButtonView* generateMacButton() const { return generateMac_; }
    QCheckBox* staticIPSwitch() const { return staticIP_; }
    QLabel* subnetPrefixLabel() const { return prefix_; }
    IntegerStepperField* suffixField() const { return suffix_; }
    QWidget* staticIPRow() const { return staticRow_; }
    QWidget* portForwardingSection() const { return forwarding_; }
    IconButtonView* addRuleButton() const { return addRule_; }
    QTableWidget* ruleTable() const { return rules_; }
    // Shown while the adapter has rules that cannot be bound on the host.
    QLabel* unboundRulesNote() const { return unbound_; }

    // Columns of the rule table.
    enum RuleColumn { nameColumn, hostPortColumn, guestPortColumn, protocolColumn, removeColumn };

private:
    const Network* network() const;
    void editNetwork(const std::function<void(Network&)>& change);
    // Writes one rule of the adapter's current list; dropped when no rule has this id any more.
    void editRule(const common::UUID& id, const std::function<void(PortForwardingRule&)>& change);
    void sourceChosen(int index);
    void rebuildRuleTable(const std::vector<PortForwardingRule>& rules);
    void showRuleValues(const std::vector<PortForwardingRule>& rules);

    std::size_t index_;
    NetworkPageSources sources_;
    QComboBox* source_;
    QLineEdit* mac_;
    IconButtonView* generateMac_;
    QWidget* staticRow_;
    QCheckBox* staticIP_;
    QLabel* prefix_;
    IntegerStepperField* suffix_;
    QWidget* forwarding_;
    IconButtonView* addRule_;
    QTableWidget* rules_;
    QLabel* unbound_;
    std::vector<common::UUID> shownRules_;
};

}  // namespace brennix
