#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>

#include "common/UUID.h"
#include "model/ConfigText.h"
#include "model/PortForwardingProtocol.h"

namespace brennix {

// One forward of a host port to a guest port of a network adapter.
struct PortForwardingRule {
    common::UUID id;
    ConfigText name;  // a service name such as a web server
    std::int64_t hostPort = 8080;
    std::int64_t guestPort = 80;
    PortForwardingProtocol protocol = PortForwardingProtocol::tcp;

    bool operator==(const PortForwardingRule&) const = default;
};

void to_json(nlohmann::json& json, const PortForwardingRule& rule);

// Every key may be missing: a fresh id, an empty name, host port 8080, guest port 80, TCP.
void from_json(const nlohmann::json& json, PortForwardingRule& rule);

}  // namespace brennix
