/*
 * Edits one network adapter, found by its index in the configuration, together with its port
 * forwarding rules. Controls write through editNetwork or, for a single rule, editRule. refresh
 * goes the other way: it fills the controls from the stored record, reads the custom networks anew
 * and shows or hides sections to match. The rule table is made of live editing widgets, so it is
 * rebuilt only when the sequence of rule ids differs from shownRules_, and otherwise has its
 * values updated in place. Handlers in the table carry a rule's id, not its row.
 */
#include "ui/configeditor/view/NetworkPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/components/view/IconButtonView.h"
#include "ui/components/view/PaletteColors.h"

namespace brennix {

namespace {

// The table's total height comes from portForwardingTableHeight, which is not passed these values,
// so a height changed here needs a look at that function too.
constexpr int kRuleRowHeight = 46;
constexpr int kRuleHeaderHeight = 30;

// A port is kept as typed; the editor's check before Save names the range 1-65535.
IntegerField* portField(std::int64_t value, QWidget* parent) {
    auto* field = new IntegerField(value, parent);
    field->setAlignment(Qt::AlignRight);
    return field;
}

// The result is a position in the protocol picker and relies on rebuildRuleTable adding TCP first
// and UDP second. Anything other than udp shows as TCP.
int protocolIndex(PortForwardingProtocol protocol) {
    return protocol == PortForwardingProtocol::udp ? 1 : 0;
}

}  // namespace

NetworkPage::NetworkPage(ConfigEditorModel& model, std::size_t networkIndex,
                         NetworkPageSources sources, QWidget* parent)
    : ConfigPage(model, parent), index_(networkIndex), sources_(std::move(sources)) {
    const Network current = network() ? *network() : Network{};

    source_ = new QComboBox(this);
    source_->setFixedWidth(200);
    for (const auto& name : sources_.interfaces) source_->addItem(QString::fromStdString(name));
    // activated comes only from a person's choice, so the setCurrentIndex in refresh does not
    // count as a change of source.
    connect(source_, &QComboBox::activated, this, [this](int index) { sourceChosen(index); });
    addRow(tr("Source"), source_);

    auto* macRow = new QWidget(this);
    auto* macLayout = new QHBoxLayout(macRow);
    macLayout->setContentsMargins(0, 0, 0, 0);
    mac_ = new QLineEdit(macRow);
    mac_->setFixedWidth(170);
    connect(mac_, &QLineEdit::textEdited, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        editNetwork([&typed](Network& n) { n.macAddress = typed; });
    });
    generateMac_ = new IconButtonView(
        [this] {
            // makeMac may be unset, and an empty answer counts as no address; in both cases the
            // stored address stays as it is.
            const std::string mac = sources_.makeMac ? sources_.makeMac() : std::string();
            if (!mac.empty()) editNetwork([&mac](Network& n) { n.macAddress = mac; });
        },
        QStringLiteral("arrow.clockwise"), 0, 14, QColor(), macRow);
    generateMac_->setToolTip(tr("Generate a new MAC Address"));
    macLayout->addWidget(mac_);
    macLayout->addWidget(generateMac_);
    macLayout->addStretch(1);
    addRow(tr("MAC Address"), macRow);

    staticRow_ = new QWidget(this);
    auto* staticLayout = new QHBoxLayout(staticRow_);
    staticLayout->setContentsMargins(0, 0, 0, 0);
    staticLayout->setSpacing(4);
    staticIP_ = new QCheckBox(staticRow_);
    connect(staticIP_, &QCheckBox::toggled, this, [this](bool on) {
        // The box follows the record; only a change by the person draws or clears.
        if (!network() || (network()->ipSuffix != -1) == on) return;
        editNetwork([this, on](Network& n) { setStaticIPEnabled(n, on, sources_.drawSuffix); });
    });
    prefix_ = new QLabel(staticRow_);
    prefix_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    prefix_->setForegroundRole(QPalette::PlaceholderText);
    prefix_->setFixedWidth(90);
    prefix_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // The starting value can be -1, the mark for no static address; refresh keeps the field hidden
    // as long as that is stored.
    suffix_ = new IntegerStepperField(current.ipSuffix, kStaticSuffixMinimum,
                                      kStaticSuffixMaximum, 1, staticRow_);
    suffix_->field()->setFixedWidth(40);
    connect(suffix_, &IntegerStepperField::valueEdited, this, [this](qint64 value) {
        editNetwork([value](Network& n) { n.ipSuffix = value; });
    });
    staticLayout->addWidget(staticIP_);
    staticLayout->addWidget(prefix_);
    staticLayout->addWidget(suffix_);
    staticLayout->addStretch(1);
    addRow(tr("Static IP"), staticRow_);

    forwarding_ = new QWidget(this);
    auto* section = new QVBoxLayout(forwarding_);
    section->setContentsMargins(0, 0, 0, 0);
    section->setSpacing(8);
    section->addWidget(makePageDivider(forwarding_));
    auto* header = new QHBoxLayout;
    auto* title = new QLabel(tr("Port Forwarding"), forwarding_);
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    header->addWidget(title);
    header->addStretch(1);
    addRule_ = new IconButtonView(
        [this] {
            // The rule goes to the end of the list and so becomes the last row. The longer list of
            // ids makes the next refresh rebuild the table.
            const auto rule = newPortForwardingRule();
            editNetwork([&rule](Network& n) { n.portForwardingRules.push_back(rule); });
        },
        QStringLiteral("plus.circle"), 2, 18, QColor(), forwarding_);
    addRule_->setToolTip(tr("Add port forwarding rule"));
    header->addWidget(addRule_);
    section->addLayout(header);
    section->addWidget(makePageDivider(forwarding_));

    // The five columns follow RuleColumn, and the labels are matched to them by position, so a new
    // column needs its place in the enum, the count, the labels and the widths.
    rules_ = new QTableWidget(0, 5, forwarding_);
    rules_->setHorizontalHeaderLabels(
        {tr("Name"), tr("Host Port"), tr("Guest Port"), tr("Protocol"), QString()});
    rules_->verticalHeader()->hide();
    rules_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    rules_->verticalHeader()->setDefaultSectionSize(kRuleRowHeight);
    rules_->horizontalHeader()->setFixedHeight(kRuleHeaderHeight);
    rules_->horizontalHeader()->setMinimumSectionSize(30);
    rules_->horizontalHeader()->setSectionResizeMode(nameColumn, QHeaderView::Stretch);
    for (const auto& [column, width] : {std::pair{hostPortColumn, 70}, {guestPortColumn, 70},
                                        {protocolColumn, 60}, {removeColumn, 30}}) {
        rules_->horizontalHeader()->setSectionResizeMode(column, QHeaderView::Fixed);
        rules_->setColumnWidth(column, width);
    }
    // Comes to 332: 100 for the stretching name column, 230 for the four fixed columns set in the
    // loop above, and 2 more. A width changed in the loop has to be changed here as well.
    rules_->setMinimumWidth(100 + 70 + 70 + 60 + 30 + 2);
    // Editing happens in the widgets placed in the cells, so the table's own selection, focus and
    // item editors are switched off.
    rules_->setSelectionMode(QAbstractItemView::NoSelection);
    rules_->setFocusPolicy(Qt::NoFocus);
    rules_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    section->addWidget(rules_);
    // Under the grid, across the page's width.
    static_cast<QVBoxLayout*>(layout())->insertWidget(1, forwarding_);
    unbound_ = new QLabel(this);
    unbound_->setObjectName("unboundRules");
    unbound_->setWordWrap(true);
    setErrorTextStyle(*unbound_);
    // Position 2 puts the note directly under the forwarding section, which was inserted at 1. The
    // cast is unchecked and depends on ConfigPage giving the page a QVBoxLayout.
    static_cast<QVBoxLayout*>(layout())->insertWidget(2, unbound_);

    // Last, because refresh uses the controls created above, whose pointers have no value before
    // that.
    refresh();
}

// Null when the adapter's index is past the end of the list. The pointer leads into the
// configuration's vector, so fetch it again after an edit instead of keeping it.
const Network* NetworkPage::network() const {
    const auto& networks = config().networks;
    return index_ < networks.size() ? &networks[index_] : nullptr;
}

void NetworkPage::editNetwork(const std::function<void(Network&)>& change) {
    const auto index = index_;
    // The index is tested against the configuration being changed, so an edit for an adapter that
    // is gone is dropped. `change` is held by reference and must run before edit returns.
    edit([&change, index](VirtualMachineConfig& c) {
        if (index < c.networks.size()) change(c.networks[index]);
    });
}

// Looks for the id in the current record first, so that a late signal from a removed rule's widget
// does not start an edit that changes nothing. The rule is then found again inside the edit, in
// the record that is actually written.
void NetworkPage::editRule(const common::UUID& id,
                           const std::function<void(PortForwardingRule&)>& change) {
    const Network* current = network();
    if (!current) return;
    const auto& rules = current->portForwardingRules;
    if (std::none_of(rules.begin(), rules.end(),
                     [&id](const PortForwardingRule& r) { return r.id == id; })) {
        return;
    }
    editNetwork([&](Network& n) {
        for (auto& rule : n.portForwardingRules) {
            if (rule.id == id) {
                change(rule);
                // Stops at the first match; ids are taken to be unique within an adapter.
                return;
            }
        }
    });
}

void NetworkPage::sourceChosen(int index) {
    if (index < 0 || index >= static_cast<int>(sources_.interfaces.size())) return;
    const std::string chosen = sources_.interfaces[static_cast<std::size_t>(index)];
    // Picking the source already stored is not a change. It must not reach applySourceChange,
    // which adjusts the record for a new source.
    if (!network() || network()->type.str() == chosen) return;
    // Without the custom networks no reserved address is carried over; saving says why.
    std::vector<NetworkConfig> networks;
    if (sources_.networks) {
        if (auto read = sources_.networks()) networks = std::move(read).value();
    }
    editNetwork([&](Network& n) {
        // The new source is stored first, because applySourceChange is given only the record and
        // the networks and can learn of the choice only from the record.
        n.type = chosen;
        applySourceChange(n, networks);
    });
}

void NetworkPage::refresh() {
    const Network* current = network();
    if (!current) return;
    // Without a reader function the result is an empty list that counts as read, not as a failure,
    // so no error text appears in place of the subnet.
    const auto read = sources_.networks ? sources_.networks()
                                        : common::StoredRead(std::vector<NetworkConfig>{});
    // `networks` is a reference, so the fallback for a failed read has to outlive the statement
    // that binds it; a static empty list does.
    static const std::vector<NetworkConfig> none;
    const std::vector<NetworkConfig>& networks = read ? *read : none;

    // A source no longer offered shows no selection and stays stored.
    const auto offered = std::find(sources_.interfaces.begin(), sources_.interfaces.end(),
                                   current->type.str());
    // The distance from the start serves as the item index because the constructor added the names
    // in this same order: the third name gives 2.
    source_->setCurrentIndex(offered == sources_.interfaces.end()
                                 ? -1
                                 : static_cast<int>(offered - sources_.interfaces.begin()));

    const QString mac = QString::fromStdString(current->macAddress);
    // Equal text is skipped so that the cursor stays where the person is typing.
    if (mac_->text() != mac) mac_->setText(mac);

    const auto rows = networkPageRows(*current, networks, sources_.customNetworks);
    setRowVisible(staticRow_, rows.staticIP);
    const bool on = current->ipSuffix != -1;
    staticIP_->setChecked(on);
    // The subnet of a network that does not read is not shown as some other: the reason is.
    prefix_->setText(read ? QString::fromStdString(customNetworkSubnetPrefix(
                                customNetworkFor(current->type, networks))) +
                                QLatin1Char('.')
                          : QString::fromStdString(read.message()));
    prefix_->setVisible(on);
    suffix_->setVisible(on);
    suffix_->setValue(current->ipSuffix);

    forwarding_->setVisible(rows.portForwarding);
    unbound_->setVisible(rows.unboundRules.has_value());
    unbound_->setText(QString::fromStdString(rows.unboundRules.value_or("")));
    const auto& rules = current->portForwardingRules;
    std::vector<common::UUID> ids;
    for (const auto& rule : rules) ids.push_back(rule.id);
    // Ids are compared in order and number. Renaming a rule leaves them equal, so its line edit
    // survives with focus and cursor; removing the first of two rules changes the list and forces
    // a rebuild. shownRules_ starts empty, so an adapter without rules never needs one at first
    // and keeps the constructor's zero rows.
    if (ids != shownRules_) {
        rebuildRuleTable(rules);
    } else {
        showRuleValues(rules);
    }
    rules_->setFixedHeight(portForwardingTableHeight(rules.size()));
}

// Creates the cell widgets for each rule and records the ids in shownRules_, which refresh
// compares next time. The two have to be filled together, or refresh would update rows that belong
// to other rules.
void NetworkPage::rebuildRuleTable(const std::vector<PortForwardingRule>& rules) {
    shownRules_.clear();
    // Going through zero rows discards the old cell widgets, so none is left with a handler for a
    // former rule.
    rules_->setRowCount(0);
    rules_->setRowCount(static_cast<int>(rules.size()));
    for (std::size_t row = 0; row < rules.size(); ++row) {
        const PortForwardingRule& rule = rules[row];
        // A copy, because the handlers below live on after this call and a reference into `rules`
        // could dangle once the list changes.
        const common::UUID id = rule.id;
        shownRules_.push_back(id);
        const int r = static_cast<int>(row);

        auto* name = new QLineEdit(QString::fromStdString(rule.name), rules_);
        name->setPlaceholderText(tr("e.g. Web Server"));
        connect(name, &QLineEdit::textEdited, this, [this, id](const QString& text) {
            const std::string typed = text.toStdString();
            editRule(id, [&typed](PortForwardingRule& rule) { rule.name = typed; });
        });
        rules_->setCellWidget(r, nameColumn, name);

        auto* host = portField(rule.hostPort, rules_);
        connect(host, &IntegerField::valueEdited, this, [this, id](qint64 value) {
            editRule(id, [value](PortForwardingRule& rule) { rule.hostPort = value; });
        });
        rules_->setCellWidget(r, hostPortColumn, host);

        auto* guest = portField(rule.guestPort, rules_);
        connect(guest, &IntegerField::valueEdited, this, [this, id](qint64 value) {
            editRule(id, [value](PortForwardingRule& rule) { rule.guestPort = value; });
        });
        rules_->setCellWidget(r, guestPortColumn, guest);

        auto* protocol = new QComboBox(rules_);
        protocol->addItem(QStringLiteral("TCP"), static_cast<int>(PortForwardingProtocol::tcp));
        protocol->addItem(QStringLiteral("UDP"), static_cast<int>(PortForwardingProtocol::udp));
        protocol->setCurrentIndex(protocolIndex(rule.protocol));
        connect(protocol, &QComboBox::activated, this, [this, id, protocol](int index) {
            // The protocol comes from the item's data, not its position, so writing does not
            // depend on the order of the items; only protocolIndex does.
            const auto value = static_cast<PortForwardingProtocol>(protocol->itemData(index).toInt());
            editRule(id, [value](PortForwardingRule& rule) { rule.protocol = value; });
        });
        rules_->setCellWidget(r, protocolColumn, protocol);

        auto* remove = new IconButtonView(
            [this, id] {
                // Handled one turn later: the button is deleted with its row.
                QMetaObject::invokeMethod(
                    this,
                    [this, id] {
                        // Other edits may have run since the click, so the rule is named by its id
                        // and not by the row it had.
                        editNetwork([&id](Network& n) { removePortForwardingRule(n, id); });
                    },
                    Qt::QueuedConnection);
            },
            QStringLiteral("minus.circle"), 0, 16, QColor(), rules_);
        remove->setToolTip(tr("Remove rule"));
        // A cell widget is stretched to fill its cell, so the button sits in a holder whose layout
        // keeps it centred at its own size.
        auto* holder = new QWidget(rules_);
        auto* centred = new QHBoxLayout(holder);
        centred->setContentsMargins(0, 0, 0, 0);
        centred->addWidget(remove, 0, Qt::AlignCenter);
        rules_->setCellWidget(r, removeColumn, holder);
    }
}

// Updates the existing widgets row by row. It needs row n of the table to belong to rule n, which
// refresh ensures by calling it only when the ids match shownRules_.
void NetworkPage::showRuleValues(const std::vector<PortForwardingRule>& rules) {
    for (std::size_t row = 0; row < rules.size(); ++row) {
        const PortForwardingRule& rule = rules[row];
        const int r = static_cast<int>(row);
        if (auto* name = qobject_cast<QLineEdit*>(rules_->cellWidget(r, nameColumn))) {
            const QString text = QString::fromStdString(rule.name);
            // Writing the same text again would send the cursor to the end after each keystroke
            // that leads to a refresh.
            if (name->text() != text) name->setText(text);
        }
        for (const auto& [column, value] :
             {std::pair{hostPortColumn, rule.hostPort}, {guestPortColumn, rule.guestPort}}) {
            // The cast gives null for a cell without the expected widget, and that cell is then
            // passed over.
            if (auto* field = qobject_cast<IntegerField*>(rules_->cellWidget(r, column))) {
                field->setValue(value);
            }
        }
        if (auto* protocol = qobject_cast<QComboBox*>(rules_->cellWidget(r, protocolColumn))) {
            // setCurrentIndex does not raise activated, so showing the stored protocol does not
            // write it back.
            protocol->setCurrentIndex(protocolIndex(rule.protocol));
        }
    }
}

}  // namespace brennix
