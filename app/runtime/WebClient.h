#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "common/UUID.h"

namespace brennix {

// One live screen-socket client of a machine: listed by the web-clients window and kept by
// the machine's run-time manager while the client is connected.
struct WebClientSession {
    common::UUID id;
    std::string vmName;
    std::string clientIP;
    std::chrono::system_clock::time_point connectedAt;

    bool operator==(const WebClientSession&) const = default;
};

// {"id", "vmName", "clientIP", "connectedAt"}: the id in upper-case UUID text, the date in ISO
// 8601 with whole seconds.
void to_json(nlohmann::json& json, const WebClientSession& session);
// Every key is required; throws DecodingError naming the key on a missing key, a wrong type,
// an id that is not a UUID or a date that is not ISO 8601 text.
void from_json(const nlohmann::json& json, WebClientSession& session);

}  // namespace brennix
