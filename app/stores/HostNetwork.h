#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/PortForwardingProtocol.h"

namespace brennix {

// One forward of a host port to a guest's port, in QEMU's hostfwd form.
struct HostForward {
    PortForwardingProtocol protocol = PortForwardingProtocol::tcp;
    std::string bindAddress;  // "127.0.0.1", or "0.0.0.0" with external access
    std::int64_t hostPort = 0;
    std::string guestAddress;
    std::int64_t guestPort = 0;

    // "tcp:127.0.0.1:8080-10.0.1.20:80"
    std::string rule() const;

    bool operator==(const HostForward&) const = default;
};

// A forward the host refused at a machine's start, on the adapter whose netdev is `netdevId`,
// and why ("host port 8080 is already in use").
struct RefusedHostForward {
    std::string netdevId;
    HostForward forward;
    std::string reason;

    bool operator==(const RefusedHostForward&) const = default;
};

// The live form of a custom host network on Linux: QEMU user-mode networking options shared by
// every machine on the network (each machine gets its own private netdev built from them),
// with the address reservations and forwards fixed when the network was built. Immutable.
class HostNetwork {
public:
    struct Settings {
        std::string name;
        bool restrict = false;     // host-only: no connection to the host or beyond
        std::string net;           // "10.0.1.0/255.255.255.0"
        std::string host;          // the host's address, "10.0.1.1"
        std::string dns;           // "10.0.1.3"
        std::string alternateDns;  // "10.0.1.2", for a guest whose address is the DNS one
        std::optional<std::string> ipv6Prefix;  // with a /64 prefix length
        std::optional<std::string> ipv6Host;
        std::int64_t mtu = 1500;  // 68 to 1500
        // By MAC address (lower-case when it is one): the reserved address and the forwards.
        std::map<std::string, std::string> reservations;
        std::map<std::string, std::vector<HostForward>> forwards;
    };

    explicit HostNetwork(Settings settings);

    const std::string& name() const { return settings_.name; }
    const Settings& settings() const { return settings_; }

    // The "-netdev" JSON object of the adapter with netdev id `netdevId` and MAC address
    // `macAddress`: "type" "user", both "ipv4" and "ipv6" named, "net", "host", "dns", the
    // reservation as "dhcpstart", "restrict", and the IPv6 prefix when the network has one.
    nlohmann::json netdevOptions(const std::string& netdevId, const std::string& macAddress) const;
    // The MTU the guest is told about (virtio-net host_mtu).
    std::int64_t hostMtu() const { return settings_.mtu; }
    // The adapter's forwards, in rule order.
    std::vector<HostForward> forwards(const std::string& macAddress) const;

    // The key of an adapter in the tables: the MAC address in lower case when it is one, the
    // text unchanged otherwise.
    static std::string macKey(const std::string& macAddress);

private:
    Settings settings_;
};

}  // namespace brennix
