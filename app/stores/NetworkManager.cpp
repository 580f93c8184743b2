/*
 * Turns stored network definitions into the `HostNetwork` objects that adapters share, building
 * one on first use and caching it by definition id. `networkForAdapter` first drops a live network
 * when the adapter's static address or port rules differ from those last applied;
 * `vmnetNetworkNamed` then returns the cached network or has `createNetwork` build it. A failed
 * build is remembered and not tried again until its mark is cleared. `mutex_` guards the caches,
 * the marks, the applied settings and the library pointer, which must be set before a build that
 * is to include static addresses and forwards.
 */
#include "stores/NetworkManager.h"

#include <arpa/inet.h>
#include <netinet/ether.h>

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/AddressUtilities.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "stores/NetworkStore.h"

namespace brennix {

namespace {

constexpr std::int64_t kMinimumMtu = 68;
constexpr std::int64_t kMaximumMtu = 1500;
// Host number 1 is the host's own address, so an adapter's static suffix runs from 2 to 254; 0, 1
// or 255 means no static address.
constexpr std::int64_t kFirstHostNumber = 2;
constexpr std::int64_t kLastHostNumber = 254;

void log(LogType type, const std::string& message, const std::string& source = "Brennix") {
    LogManager::shared().log(source, type, message);
}

// A dotted IPv4 address in host byte order.
std::optional<std::uint32_t> parseIPv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return ntohl(address.s_addr);
}

// A mask whose set bits come first.
bool isContiguousMask(std::uint32_t mask) {
    const std::uint32_t hostBits = ~mask;
    return (hostBits & (hostBits + 1)) == 0;
}

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// The IPv6 prefix in its normal text and the host address inside it (the prefix with its last
// byte increased by one, modulo 256); none when the text is not an IPv6 address.
std::optional<std::pair<std::string, std::string>> ipv6PrefixAndHost(const std::string& text) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
    char prefix[INET6_ADDRSTRLEN] = {};
    char host[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), prefix, sizeof prefix);
    // `fd00::` gives the host `fd00::1`. Nothing is carried into the byte before: a last byte of
    // 0xff becomes 0.
    bytes[15] = static_cast<unsigned char>(bytes[15] + 1);
    ::inet_ntop(AF_INET6, bytes.data(), host, sizeof host);
    return std::make_pair(std::string(prefix), std::string(host));
}

}  // namespace

NetworkManager& NetworkManager::shared() {
    static NetworkManager manager(NetworkStore::shared());
    return manager;
}

NetworkManager::NetworkManager(NetworkStore& store, UserDefaultManager* settings)
    : store_(store), settings_(settings) {}

void NetworkManager::setConfigManager(BrennixManager* library) {
    const std::lock_guard lock(mutex_);
    configManager_ = library;
}

bool NetworkManager::externalAccess() const {
    return (settings_ ? *settings_ : UserDefaultManager::shared()).boolForKey("externalAccess");
}

std::shared_ptr<const HostNetwork> NetworkManager::vmnetNetworkNamed(const std::string& name) {
    const auto read = store_.networkNamed(name);
    if (!read || !*read) return nullptr;
    // Points into `read`, which must therefore stay in scope for the whole method.
    const NetworkConfig* definition = &**read;
    {
        const std::lock_guard lock(mutex_);
        if (const auto live = networks_.find(definition->id); live != networks_.end()) {
            return live->second;
        }
        // Repeating a failed build at each request would log the same error again;
        // `clearCreationFailure` or `resetNetworkNamed` allows the next attempt.
        if (networkCreationFailed_.contains(definition->id)) return nullptr;
    }
    // `createNetwork` takes `mutex_` itself and reads the machines' configurations, so it runs
    // with the lock released.
    auto network = createNetwork(*definition);
    const std::lock_guard lock(mutex_);
    if (network) {
        networks_[definition->id] = network;
    } else {
        // A disabled network lands here as well, so once it is enabled its mark has to be cleared
        // before it can be built.
        networkCreationFailed_.insert(definition->id);
    }
    return network;
}

std::string NetworkManager::unavailableText(const Network& adapter) const {
    const std::string name = adapter.type;
    const std::string subject =
        "The network \"" + name + "\" of the adapter \"" + adapter.name.str() + "\"";
    const auto definition = store_.networkNamed(name);
    if (!definition) {
        return subject + " cannot be set up: " + definition.failure().message();
    }
    // A name the store does not have falls through to the last text, because only a found
    // definition can be reported as disabled.
    if (*definition && !(*definition)->enable) {
        return subject +
               " is disabled. Enable it in Settings \u2192 Network, or choose another network for "
               "the adapter.";
    }
    return subject +
           " could not be set up (the log says why). Correct it in Settings \u2192 Network, or "
           "choose another network for the adapter.";
}

bool NetworkManager::hasNetworkNamed(const std::string& name) const {
    const auto read = store_.networkNamed(name);
    return read && read->has_value();
}

std::shared_ptr<const HostNetwork> NetworkManager::networkForAdapter(const Network& adapter) {
    const std::string name = adapter.type;
    bool live = false;
    if (const auto read = store_.networkNamed(name); read && *read) {
        const std::lock_guard lock(mutex_);
        live = networks_.contains((*read)->id);
    }
    // With no live network there is nothing outdated to drop, and leaving the reset out keeps a
    // failure mark in place.
    if (live && needsReconfiguration(adapter)) resetNetworkNamed(name);
    return vmnetNetworkNamed(name);
}

void NetworkManager::resetNetworkNamed(const std::string& name) {
    const auto read = store_.networkNamed(name);
    if (!read || !*read) return;
    releaseNetwork((*read)->id);
    clearCreationFailure((*read)->id);
}

// Drops only the cache's reference; callers that hold the `shared_ptr` keep the old network until
// they let go of it.
void NetworkManager::releaseNetwork(const common::UUID& id) {
    const std::lock_guard lock(mutex_);
    networks_.erase(id);
}

void NetworkManager::clearCreationFailure(const common::UUID& id) {
    const std::lock_guard lock(mutex_);
    networkCreationFailed_.erase(id);
}

// Answers null silently for a disabled network, and after logging for a definition that fails a
// check. An unreadable machine or a bad adapter setting is logged but does not stop the build.
std::shared_ptr<const HostNetwork> NetworkManager::createNetwork(const NetworkConfig& definition) {
    if (!definition.enable) return nullptr;
    const std::string& name = definition.name;
    HostNetwork::Settings settings;
    settings.name = name;
    settings.restrict = definition.type == NetworkType::hostOnly;

    // The network, the host's address and the DNS addresses must all fit together, or QEMU
    // refuses the netdev.
    settings.host = ipAddressInSubnet(definition.subnet, 1);
    settings.dns = ipAddressInSubnet(definition.subnet, 3);
    settings.alternateDns = ipAddressInSubnet(definition.subnet, 2);
    const auto subnet = parseIPv4(definition.subnet);
    const auto mask = parseIPv4(definition.mask);
    const auto host = parseIPv4(settings.host);
    const auto dns = parseIPv4(settings.dns);
    // Dereferences `mask` and `subnet`, so the condition below must test those, and the address
    // passed in, before it calls this.
    const auto inNetwork = [&](std::uint32_t address) {
        return (address & *mask) == (*subnet & *mask);
    };
    if (!subnet || !mask || !host || !dns || !isContiguousMask(*mask) || !inNetwork(*host) ||
        !inNetwork(*dns)) {
        log(LogType::error, "Failed to create subnet for network " + name);
        return nullptr;
    }
    settings.net = definition.subnet + "/" + definition.mask;

    if (definition.type == NetworkType::shared && !definition.externalInterface.empty()) {
        log(LogType::info, "External interface " + definition.externalInterface +
                               " is not used for network " + name);
    }

    // Too small an MTU fails the build, while too large a one is lowered: 60 gives no network,
    // 9000 gives one with 1500.
    if (definition.mtu < kMinimumMtu) {
        log(LogType::error, "Failed to set MTU for network " + name);
        return nullptr;
    }
    if (definition.mtu > kMaximumMtu) {
        log(LogType::info, "MTU " + std::to_string(definition.mtu) +
                               " is not supported for network " + name + ", using 1500");
        settings.mtu = kMaximumMtu;
    } else {
        settings.mtu = definition.mtu;
    }

    if (definition.ipv6Enabled && !definition.ipv6Prefix.empty()) {
        const auto ipv6 = ipv6PrefixAndHost(definition.ipv6Prefix);
        if (!ipv6) {
            log(LogType::error, "Invalid IPv6 prefix for network " + name);
            return nullptr;
        }
        settings.ipv6Prefix = ipv6->first;
        settings.ipv6Host = ipv6->second;
    }

    // Copied under the lock and used after it, so the configuration reads below do not block other
    // callers. Null leaves the network without reservations and forwards.
    BrennixManager* library = nullptr;
    {
        const std::lock_guard lock(mutex_);
        library = configManager_;
    }
    const std::string bind = externalAccess() ? "0.0.0.0" : "127.0.0.1";
    std::map<std::string, std::string> applied;
    std::map<std::string, std::vector<PortForwardingSnapshot>> appliedRules;
    if (library) {
        for (const std::string& machine : library->items()) {
            const auto config = library->configRead(machine, true);
            if (!config) {
                // Its adapters may be on this network: their addresses and forwarded ports
                // are missing from it until the network is built again.
                log(LogType::error,
                    "Static addresses and port forwarding of " + machine + " on network " + name +
                        " are not applied: " + config.message(),
                    machine);
                continue;
            }
            for (const Network& adapter : config->networks) {
                if (!(adapter.type == name)) continue;
                if (adapter.ipSuffix < kFirstHostNumber || adapter.ipSuffix > kLastHostNumber) {
                    if (adapter.portForwardingRules.empty()) continue;
                    // Said once per build of the network; the rules are remembered so that
                    // they do not count as a change still to apply.
                    log(LogType::error,
                        "Port forwarding of adapter " + adapter.name.str() + " (" +
                            adapter.macAddress.str() +
                            ") is not set up: " + portForwardingProblem(adapter, true).value_or(""),
                        config->general.name);
                    auto& skipped = appliedRules[adapter.macAddress];
                    for (const PortForwardingRule& rule : adapter.portForwardingRules) {
                        skipped.push_back({rule.hostPort, rule.guestPort, rule.protocol});
                    }
                    continue;
                }
                const std::string address = ipAddressInSubnet(definition.subnet, adapter.ipSuffix);
                // `reservations` and `forwards` use this key, while the applied maps use the MAC
                // text as configured, the form in which `needsReconfiguration` looks it up.
                const std::string key = HostNetwork::macKey(adapter.macAddress);
                ether_addr mac{};
                if (::ether_aton_r(adapter.macAddress.c_str(), &mac) != nullptr) {
                    const auto parsed = parseIPv4(address);
                    // An adapter may not take the address of its own DNS server. With suffix 3 its
                    // address equals `settings.dns`, so it is compared with the alternate at host
                    // number 2 instead and can still be reserved.
                    const std::string& adapterDns =
                        address == settings.dns ? settings.alternateDns : settings.dns;
                    if (parsed && inNetwork(*parsed) && address != settings.host &&
                        address != adapterDns) {
                        settings.reservations[key] = address;
                    } else {
                        log(LogType::error,
                            "Static ip " + address + " allocation failure for mac address " +
                                adapter.macAddress,
                            config->general.name);
                    }
                }
                std::vector<PortForwardingSnapshot> rules;
                for (const PortForwardingRule& rule : adapter.portForwardingRules) {
                    // Recorded before the port check, so that a rule with a bad port, such as
                    // 70000, is left out without counting as a change still to apply.
                    rules.push_back({rule.hostPort, rule.guestPort, rule.protocol});
                    if (!validPort(rule.hostPort) || !validPort(rule.guestPort)) {
                        log(LogType::error,
                            "Port Forwarding failed for " + address + ": invalid port");
                        continue;
                    }
                    settings.forwards[key].push_back(
                        {rule.protocol, bind, rule.hostPort, address, rule.guestPort});
                }
                // Recorded even when the reservation was refused; otherwise `needsReconfiguration`
                // would see a difference and have the network rebuilt at each request.
                applied[adapter.macAddress] = address;
                appliedRules[adapter.macAddress] = std::move(rules);
            }
        }
    }
    {
        // Merged rather than replaced, since the maps also hold the adapters of other networks. A
        // build that returned early has left them untouched.
        const std::lock_guard lock(mutex_);
        for (auto& [mac, address] : applied) ipReservations_[mac] = std::move(address);
        for (auto& [mac, rules] : appliedRules) portForwardingSnapshots_[mac] = std::move(rules);
    }

    log(LogType::info, "Network " + name + " initialized successfully.");
    return std::make_shared<const HostNetwork>(std::move(settings));
}

// Compares the adapter's wanted settings with those the last build recorded for its MAC. A suffix
// changed from 10 to 20 differs in the address; the same rules in another order differ too, since
// the vectors are compared element by element. An adapter never recorded, with no suffix in range
// and no rules, compares equal and causes no rebuild.
bool NetworkManager::needsReconfiguration(const Network& adapter) const {
    const auto read = store_.networkNamed(adapter.type);
    const std::string subnet = read && *read ? (*read)->subnet : std::string();
    const std::string expected =
        adapter.ipSuffix >= kFirstHostNumber && adapter.ipSuffix <= kLastHostNumber
            ? ipAddressInSubnet(subnet, adapter.ipSuffix)
            : std::string();
    std::vector<PortForwardingSnapshot> current;
    for (const PortForwardingRule& rule : adapter.portForwardingRules) {
        current.push_back({rule.hostPort, rule.guestPort, rule.protocol});
    }

    const std::lock_guard lock(mutex_);
    const auto reservation = ipReservations_.find(adapter.macAddress);
    const std::string applied =
        reservation == ipReservations_.end() ? std::string() : reservation->second;
    const auto snapshot = portForwardingSnapshots_.find(adapter.macAddress);
    const std::vector<PortForwardingSnapshot> appliedRules =
        snapshot == portForwardingSnapshots_.end() ? std::vector<PortForwardingSnapshot>{}
                                                   : snapshot->second;
    return expected != applied || current != appliedRules;
}

std::map<std::string, std::string> NetworkManager::ipReservations() const {
    const std::lock_guard lock(mutex_);
    return ipReservations_;
}

std::map<std::string, std::vector<PortForwardingSnapshot>> NetworkManager::portForwardingSnapshots()
    const {
    const std::lock_guard lock(mutex_);
    return portForwardingSnapshots_;
}

// Looks up without building; null means only that no network is live, not that a build failed.
std::shared_ptr<const HostNetwork> NetworkManager::liveNetwork(const common::UUID& id) const {
    const std::lock_guard lock(mutex_);
    const auto found = networks_.find(id);
    return found == networks_.end() ? nullptr : found->second;
}

bool NetworkManager::creationFailed(const common::UUID& id) const {
    const std::lock_guard lock(mutex_);
    return networkCreationFailed_.contains(id);
}

}  // namespace brennix
