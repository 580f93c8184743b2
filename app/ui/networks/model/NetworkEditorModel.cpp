/*
 * Edits one custom network inside the store's list and, on save, carries the result over to the
 * machines that use it. The form's state is the difference between two values: network(), read
 * afresh from the store, and originalNetwork_, the baseline set by show() and by a successful
 * finishSave(). Setters go through edit(), then their reactions, then notify(), so the last
 * notification shows the settled state. save() keeps a fixed order: machineUpdates(), a
 * confirmation if machines are affected, their adapters, then finishSave().
 */
#include "ui/networks/model/NetworkEditorModel.h"

#include <arpa/inet.h>

#include <QRegularExpression>
#include <QString>
#include <algorithm>

#include "core/AddressUtilities.h"
#include "core/TextUtilities.h"
#include "library/BrennixManager.h"
#include "stores/NetworkManager.h"
#include "stores/NetworkStore.h"
#include "ui/components/model/Services.h"

namespace brennix {

namespace {

bool isSubnetText(const std::string& subnet) {
    static const QRegularExpression pattern(
        QStringLiteral("^((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}0$"));
    return pattern.match(QString::fromStdString(subnet)).hasMatch();
}

bool isIPv6AddressText(const std::string& text) {
    // inet_pton wants a complete address without a prefix length, so "fd00::" passes while "fd00:"
    // and "fd00::/64" fail.
    in6_addr address{};
    return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// Whether anything but the name differs: what the live network is built from.
bool networkSettingsDiffer(const NetworkConfig& lhs, const NetworkConfig& rhs) {
    return lhs.subnet != rhs.subnet || lhs.mask != rhs.mask || lhs.enable != rhs.enable ||
           lhs.type != rhs.type || lhs.mtu != rhs.mtu || lhs.ipv6Enabled != rhs.ipv6Enabled ||
           lhs.ipv6Prefix != rhs.ipv6Prefix || lhs.externalInterface != rhs.externalInterface;
}

}  // namespace

// The prefix is looked at only while IPv6 is on, so leftover prefix text does not block a network
// with IPv6 off. The MTU limits 1280 and 9000 are themselves accepted.
std::optional<std::string> networkValidationError(const NetworkConfig& network) {
    if (network.name.empty()) return "Please enter a network name.";
    if (!isSubnetText(network.subnet)) {
        return "Subnet must be a valid local IP ending in .0 (e.g., 10.0.1.0)";
    }
    if (network.mtu < 1280 || network.mtu > 9000) return "MTU must be between 1280 and 9000.";
    if (network.ipv6Enabled) {
        if (network.ipv6Prefix.empty()) return "IPv6 prefix is required when IPv6 is enabled.";
        if (!QString::fromStdString(network.ipv6Prefix).toLower().startsWith("fd")) {
            return "IPv6 prefix must be a ULA address starting with 'fd'.";
        }
        if (!isIPv6AddressText(network.ipv6Prefix)) {
            return "IPv6 prefix is not a valid IPv6 address.";
        }
    }
    return std::nullopt;
}

const std::vector<std::string>& NetworkEditorModel::validMasks() {
    static const std::vector<std::string> masks = {
        "255.0.0.0",       "255.128.0.0",     "255.192.0.0",     "255.224.0.0",
        "255.240.0.0",     "255.248.0.0",     "255.252.0.0",     "255.254.0.0",
        "255.255.0.0",     "255.255.128.0",   "255.255.192.0",   "255.255.224.0",
        "255.255.240.0",   "255.255.248.0",   "255.255.252.0",   "255.255.254.0",
        "255.255.255.0",   "255.255.255.128", "255.255.255.192", "255.255.255.224",
        "255.255.255.240", "255.255.255.248", "255.255.255.252"};
    return masks;
}

NetworkEditorModel::NetworkEditorModel(NetworkEnvironment environment,
                                       std::function<Outcome()> onSave)
    : environment_(std::move(environment)), onSave_(std::move(onSave)) {}

// The id must be set before network() is called, since that looks the network up by id_. If the
// lookup finds nothing, the baseline is empty and canSave() stays false.
void NetworkEditorModel::show(const common::UUID& id) {
    id_ = id;
    originalNetwork_ = network();
    validationError_.reset();
    notify();
}

std::optional<NetworkConfig> NetworkEditorModel::network() const {
    if (!id_) return std::nullopt;
    auto read = environment_.store.networks();
    if (!read) return std::nullopt;
    for (NetworkConfig& network : std::move(read).value()) {
        if (network.id == *id_) return std::move(network);
    }
    return std::nullopt;
}

std::optional<std::string> NetworkEditorModel::statusMessage() const {
    if (validationError_) return validationError_;
    // Optionals are compared, so a network that has left the list also differs from its baseline
    // and gives this message, although canSave() then refuses.
    if (originalNetwork_ && network() != originalNetwork_) return "You have unsaved changes.";
    return std::nullopt;
}

bool NetworkEditorModel::canSave() const {
    return originalNetwork_ && !validationError_ && network() && network() != originalNetwork_;
}

bool NetworkEditorModel::isInUse() const {
    const std::optional<NetworkConfig> current = network();
    if (!current) return false;
    BrennixManager* library = environment_.library ? environment_.library() : nullptr;
    return library && library->isNetworkInUse(current->name);
}

// When the network cannot be read this answers false but leaves the previous error as it was.
bool NetworkEditorModel::validate() {
    const std::optional<NetworkConfig> current = network();
    if (!current) return false;
    validationError_ = networkValidationError(*current);
    return !validationError_;
}

void NetworkEditorModel::resolveDuplicateName() {
    std::optional<NetworkConfig> current = network();
    if (!current) return;
    const auto read = environment_.store.networks();
    if (!read) return;
    for (const NetworkConfig& other : *read) {
        // The loop walks the list as read at the start, but compares with current->name, which
        // changes after a rename. The network's own entry is skipped by id, otherwise it would
        // count as its own duplicate.
        if (other.id == current->id || other.name != current->name) continue;
        std::vector<std::string> names;
        // The names as they are now: an earlier pass of this loop may have renamed.
        const auto now = environment_.store.networks();
        if (!now) return;
        for (const NetworkConfig& network : *now) names.push_back(network.name);
        const std::string replacement = "Shared " + std::to_string(nextTrailingNumber(names));
        edit([&](NetworkConfig& network) { network.name = replacement; });
        // current is a copy that edit() does not touch. Without this the remaining passes would
        // still look for the old name and rename again for each further duplicate.
        current->name = replacement;
    }
}

// Reads the whole list, changes one element and hands the whole list back, so the other networks
// pass through untouched. It neither validates nor notifies; the setters do that. With nothing
// shown, an unreadable list or a vanished id, the change is never called.
void NetworkEditorModel::edit(const std::function<void(NetworkConfig&)>& change) {
    if (!id_) return;
    auto read = environment_.store.networks();
    if (!read) return;
    std::vector<NetworkConfig> list = std::move(read).value();
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const NetworkConfig& network) { return network.id == *id_; });
    if (found == list.end()) return;
    change(*found);
    environment_.store.setNetworks(std::move(list));
}

void NetworkEditorModel::notify() {
    // The callback is optional, and calling an empty std::function would throw.
    if (changed) changed();
}

// No validation follows, because no rule reads this flag; the same holds for the external
// interface and the mask.
void NetworkEditorModel::setEnable(bool enable) {
    edit([&](NetworkConfig& network) { network.enable = enable; });
    notify();
}

void NetworkEditorModel::setName(const std::string& name) {
    edit([&](NetworkConfig& network) { network.name = name; });
    // Runs before validate() so that the rules judge the name that is finally stored.
    resolveDuplicateName();
    validate();
    notify();
}

void NetworkEditorModel::setType(NetworkType type) {
    // The old type has to be taken before the edit: the clearing below belongs to the step into
    // host-only, and choosing host-only again must not repeat it.
    const std::optional<NetworkConfig> before = network();
    if (!before) return;
    edit([&](NetworkConfig& network) { network.type = type; });
    if (type == NetworkType::hostOnly && before->type != NetworkType::hostOnly) {
        edit([](NetworkConfig& network) { network.externalInterface.clear(); });
        // The cleared prefix and the switched-off IPv6 run their own reactions.
        setIPv6Prefix("");
        // With IPv6 still on, the empty prefix just set can leave a "prefix is required" error;
        // the validation in this call runs with IPv6 off and drops it.
        setIPv6Enabled(false);
    }
    notify();
}

void NetworkEditorModel::setExternalInterface(const std::string& externalInterface) {
    edit([&](NetworkConfig& network) { network.externalInterface = externalInterface; });
    notify();
}

void NetworkEditorModel::setSubnet(const std::string& subnet) {
    edit([&](NetworkConfig& network) { network.subnet = subnet; });
    validate();
    notify();
}

void NetworkEditorModel::setMask(const std::string& mask) {
    edit([&](NetworkConfig& network) { network.mask = mask; });
    notify();
}

void NetworkEditorModel::setMtu(std::int64_t mtu) {
    edit([&](NetworkConfig& network) { network.mtu = mtu; });
    validate();
    notify();
}

void NetworkEditorModel::setIPv6Enabled(bool enabled) {
    const std::optional<NetworkConfig> before = network();
    if (!before) return;
    edit([&](NetworkConfig& network) { network.ipv6Enabled = enabled; });
    // A prefix is generated only on the step from off to on with none stored, so switching IPv6
    // off and on again keeps the existing one. It comes before validate(), which would otherwise
    // report the missing prefix.
    if (enabled && !before->ipv6Enabled && before->ipv6Prefix.empty()) {
        edit([](NetworkConfig& network) { network.ipv6Prefix = randomIPv6ULAPrefix(); });
    }
    validate();
    notify();
}

void NetworkEditorModel::setIPv6Prefix(const std::string& prefix) {
    edit([&](NetworkConfig& network) { network.ipv6Prefix = prefix; });
    validate();
    notify();
}

// Compares the baseline with the stored network to decide what a save means for the machines.
// Without a library, a current network or a baseline the answer is an empty list, not a failure.
common::StoredRead<std::vector<VMNetworkUpdate>> NetworkEditorModel::machineUpdates() const {
    std::vector<VMNetworkUpdate> updates;
    BrennixManager* library = environment_.library ? environment_.library() : nullptr;
    const std::optional<NetworkConfig> current = network();
    if (!library || !current || !originalNetwork_) return updates;
    const bool renamed = originalNetwork_->name != current->name;
    const bool becameHostOnly = originalNetwork_->type == NetworkType::shared &&
                                current->type == NetworkType::hostOnly;
    if (!renamed && !becameHostOnly) return updates;
    for (const std::string& name : library->items()) {
        const auto config = library->configRead(name, false);
        if (!config) return config.failure();
        for (std::size_t index = 0; index < config->networks.size(); ++index) {
            const Network& adapter = config->networks[index];
            // Machine configurations still carry the baseline name, since edits before a save
            // change only the network list.
            if (adapter.type.str() != originalNetwork_->name) continue;
            VMNetworkUpdate update;
            update.networkIndex = static_cast<std::int64_t>(index);
            update.vmName = config->general.name;
            if (renamed) update.newType = current->name;
            update.clearPortForwarding = becameHostOnly && !adapter.portForwardingRules.empty();
            // Turning host-only without a rename concerns only adapters that have forwarding
            // rules; the others need no rewrite and stay out of the confirmation.
            if (!update.newType && !update.clearPortForwarding) continue;
            updates.push_back(std::move(update));
        }
    }
    return updates;
}

// A machine "web" moved to "Office" that also loses its rules reads "• web: network → Office, port
// forwarding rules will be cleared".
std::string NetworkEditorModel::summaryLine(const VMNetworkUpdate& update) {
    std::string parts;
    if (update.newType) parts = "network → " + *update.newType;
    if (update.clearPortForwarding) {
        if (!parts.empty()) parts += ", ";
        parts += "port forwarding rules will be cleared";
    }
    return "• " + update.vmName + ": " + parts;
}

bool NetworkEditorModel::finishSave() {
    const std::optional<NetworkConfig> current = network();
    // Without a save callback the write counts as done.
    const Outcome saved = onSave_ ? onSave_() : Outcome::ok();
    if (!saved.success) {
        environment_.services.report(saved.message, true);
        notify();
        return false;
    }
    if (current) {
        // This comparison needs the old baseline, so it must come before the baseline is replaced
        // below. A rename alone does not count as a difference, and the live network is then kept.
        if (environment_.customNetworks && originalNetwork_ &&
            networkSettingsDiffer(*originalNetwork_, *current)) {
            environment_.manager.releaseNetwork(current->id);
            environment_.manager.clearCreationFailure(current->id);
        }
        originalNetwork_ = current;
    }
    notify();
    return true;
}

// Validation is not repeated here; canSave() is what holds back a network with an error.
void NetworkEditorModel::save() {
    const auto updates = machineUpdates();
    if (!updates) {
        // machineUpdates() fails only after it has found a baseline, so originalNetwork_ has a
        // value here.
        environment_.services.report("Cannot tell whether every machine on network '" +
                                         originalNetwork_->name +
                                         "' is updated: " + updates.message() +
                                         " Nothing was changed.",
                                     true);
        notify();
        return;
    }
    if (!updates->empty()) {
        std::string text = "The following VMs will be updated:\n";
        for (const VMNetworkUpdate& update : *updates) text += "\n" + summaryLine(update);
        if (!environment_.services.confirm("Network Change", text)) {
            // A copy, so that the values put back do not depend on the member while the setters
            // run and notify.
            const NetworkConfig original = *originalNetwork_;
            setName(original.name);
            setSubnet(original.subnet);
            return;
        }
        // Read again as they are now: another window or a remote client may have changed a
        // machine while the confirmation was open.
        const std::optional<NetworkConfig> current = network();
        BrennixManager* library = environment_.library ? environment_.library() : nullptr;
        if (!library || !current) return;
        const bool renamed = originalNetwork_->name != current->name;
        // The adapters move before the list is written: if this fails, the save ends here and
        // finishSave() is not reached. The new name is left empty when only the type changed, so
        // that the call is then just about the forwarding rules.
        const Outcome moved = library->moveNetworkAdapters(
            originalNetwork_->name, renamed ? std::optional(current->name) : std::nullopt,
            originalNetwork_->type == NetworkType::shared &&
                current->type == NetworkType::hostOnly);
        if (!moved.success) {
            environment_.services.report(moved.message, true);
            notify();
            return;
        }
    }
    finishSave();
}

}  // namespace brennix
