/*
 * Converts a web client session to a JSON object and back, using the same four keys in both
 * directions.
 */
#include "runtime/WebClient.h"

#include "common/ISODate.h"
#include "model/DecodingError.h"
#include "model/JSON.h"
#include "model/JSONObjectReader.h"

namespace brennix {

void to_json(nlohmann::json& json, const WebClientSession& session) {
    // Discards whatever the target held before, so no stale keys remain beside the four set here.
    json = nlohmann::json::object();
    json["id"] = session.id.toString();
    json["vmName"] = session.vmName;
    json["clientIP"] = session.clientIP;
    json["connectedAt"] = encodeDate(session.connectedAt);
}

void from_json(const nlohmann::json& json, WebClientSession& session) {
    const JSONObjectReader reader(json);
    // Filled apart from `session` and moved over last, so an exception on a bad field leaves the
    // caller's object unchanged.
    WebClientSession result;
    result.id = reader.required<common::UUID>("id");
    result.vmName = reader.required<std::string>("vmName");
    result.clientIP = reader.required<std::string>("clientIP");
    const auto connectedAt = reader.required<std::string>("connectedAt");
    const auto date = common::parseISODate(connectedAt);
    // Text that does not parse, such as "yesterday", fails the whole decode, and the error quotes
    // it.
    if (!date) {
        throw DecodingError("connectedAt", "not an ISO 8601 date: " + connectedAt);
    }
    result.connectedAt = *date;
    session = std::move(result);
}

}  // namespace brennix
