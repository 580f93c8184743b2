/*
 * Turns the fixed settings of one host network into what a single adapter needs: a QEMU user-mode
 * netdev object and its list of port forwards. Both are looked up by MAC address through macKey,
 * so the keys of the two tables must already have the form macKey gives. The settings are only
 * read after construction.
 */
#include "stores/HostNetwork.h"

#include <netinet/ether.h>

#include <cstdio>
#include <utility>

namespace brennix {

std::string HostForward::rule() const {
    return (protocol == PortForwardingProtocol::udp ? "udp:" : "tcp:") + bindAddress + ":" +
           std::to_string(hostPort) + "-" + guestAddress + ":" + std::to_string(guestPort);
}

HostNetwork::HostNetwork(Settings settings) : settings_(std::move(settings)) {}

std::string HostNetwork::macKey(const std::string& macAddress) {
    ether_addr address{};
    if (::ether_aton_r(macAddress.c_str(), &address) == nullptr) return macAddress;
    // Six two-digit octets, five colons and the closing NUL make 18. Single-digit octets parse
    // too, so "A:B:C:1:2:3" becomes "0a:0b:0c:01:02:03".
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", address.ether_addr_octet[0],
                  address.ether_addr_octet[1], address.ether_addr_octet[2],
                  address.ether_addr_octet[3], address.ether_addr_octet[4],
                  address.ether_addr_octet[5]);
    return text;
}

nlohmann::json HostNetwork::netdevOptions(const std::string& netdevId,
                                          const std::string& macAddress) const {
    const auto reservation = settings_.reservations.find(macKey(macAddress));
    const bool reserved = reservation != settings_.reservations.end();
    // QEMU refuses a DNS address equal to the first address it leases.
    const bool leasesDns = reserved && reservation->second == settings_.dns;

    nlohmann::json options{
        {"type", "user"},
        {"id", netdevId},
        {"ipv4", true},
        {"net", settings_.net},
        {"host", settings_.host},
        {"dns", leasesDns ? settings_.alternateDns : settings_.dns},
        {"restrict", settings_.restrict},
    };
    // Leases start at this address, and the netdev serves one machine, so its first lease is the
    // reserved one.
    if (reserved) options["dhcpstart"] = reservation->second;
    // QEMU turns IPv4 off when only "ipv6" is named, so both are always written.
    if (settings_.ipv6Prefix && settings_.ipv6Host) {
        options["ipv6"] = true;
        options["ipv6-prefix"] = *settings_.ipv6Prefix;
        options["ipv6-prefixlen"] = 64;
        options["ipv6-host"] = *settings_.ipv6Host;
    } else {
        // Also taken when only one of prefix and host is set.
        options["ipv6"] = false;
    }
    return options;
}

std::vector<HostForward> HostNetwork::forwards(const std::string& macAddress) const {
    const auto found = settings_.forwards.find(macKey(macAddress));
    return found == settings_.forwards.end() ? std::vector<HostForward>{} : found->second;
}

}  // namespace brennix
