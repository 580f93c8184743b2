#include "stores/StoreFile.h"

#include "common/AtomicFile.h"
#include "model/JSON.h"
#include "model/JSONDocument.h"

namespace brennix {

Outcome writeStoreFile(const std::filesystem::path& path, const nlohmann::json& value,
                       StoreFileStyle style) {
    const std::string text =
        style == StoreFileStyle::pretty
            ? JSON::makeEncoder().encode(value)
            : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return common::writeFileAtomically(path, text);
}

std::optional<nlohmann::json> readStoreFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return std::nullopt;
    }
    const auto text = common::readFile(path);
    if (!text) {
        return std::nullopt;
    }
    return parseJSONDocument(*text);
}

}  // namespace brennix
