#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/Outcome.h"

namespace brennix {

// How a store file's JSON is laid out: `pretty` is the machine files' layout (two-blank
// indent, sorted keys, no final line feed); `compact` has no whitespace at all.
enum class StoreFileStyle { pretty, compact };

// Writes `value` to `path` atomically (temporary file, sync, rename): a failure leaves the
// previous file as it was and says why.
Outcome writeStoreFile(const std::filesystem::path& path, const nlohmann::json& value,
                       StoreFileStyle style = StoreFileStyle::pretty);

}  // namespace brennix
