#include "model/ConfigIdentifier.h"

#include <nlohmann/json.hpp>

namespace brennix {

bool configDataHasGeneralId(std::string_view bytes) {
    const nlohmann::json json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_object()) {
        return false;  // a parse failure is discarded and not an object either
    }
    const auto general = json.find("general");
    return general != json.end() && general->is_object() && general->contains("id");
}

}  // namespace brennix
