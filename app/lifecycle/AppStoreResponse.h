#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brennix {

// One match of the update lookup service.
struct AppStoreResult {
    std::string version;
    std::string trackViewUrl;

    bool operator==(const AppStoreResult&) const = default;
};

// The answer of the update lookup service; other keys are ignored.
struct AppStoreResponse {
    std::int64_t resultCount = 0;
    std::vector<AppStoreResult> results;

    bool operator==(const AppStoreResponse&) const = default;
};

// Every listed key is required; throws DecodingError.
void from_json(const nlohmann::json& json, AppStoreResult& result);
void from_json(const nlohmann::json& json, AppStoreResponse& response);

}  // namespace brennix
