/*
 * Encodes a JSON value in the chosen layout and passes the text to the atomic writer.
 */
#include "stores/StoreFile.h"

#include "common/StoredRead.h"
#include "common/AtomicFile.h"
#include "model/JSON.h"
#include "model/JSONDocument.h"

namespace brennix {

Outcome writeStoreFile(const std::filesystem::path& path, const nlohmann::json& value,
                       StoreFileStyle style) {
    // In the compact form, invalid UTF-8 becomes U+FFFD instead of making dump throw.
    const std::string text =
        style == StoreFileStyle::pretty
            ? JSON::makeEncoder().encode(value)
            : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return common::writeFileAtomically(path, text);
}


}  // namespace brennix
