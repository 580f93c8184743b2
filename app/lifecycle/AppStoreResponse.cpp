/*
 * Decodes the update lookup's JSON answer, the outer object reading its list of matches through
 * the overload for a single one.
 */
#include "lifecycle/AppStoreResponse.h"

#include "model/JSONObjectReader.h"

namespace brennix {

void from_json(const nlohmann::json& json, AppStoreResult& result) {
    const JSONObjectReader reader(json);
    // Filled apart and moved over at the end, so a missing key that throws leaves the caller's
    // result unchanged.
    AppStoreResult decoded;
    decoded.version = reader.required<std::string>("version");
    decoded.trackViewUrl = reader.required<std::string>("trackViewUrl");
    result = std::move(decoded);
}

void from_json(const nlohmann::json& json, AppStoreResponse& response) {
    const JSONObjectReader reader(json);
    AppStoreResponse decoded;
    decoded.resultCount = reader.required<std::int64_t>("resultCount");
    decoded.results = reader.required<std::vector<AppStoreResult>>("results");
    response = std::move(decoded);
}

}  // namespace brennix
