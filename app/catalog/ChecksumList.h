#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brennix {

// A published list of SHA-256 digests, one file per line in one of the forms
// "<64 hex>  <name>", "<64 hex> *<name>" or "SHA256 (<name>) = <64 hex>"; other lines are
// skipped. The digest of `name` (compared exactly) in lower case, or none.
std::optional<std::string> findSHA256InChecksumList(std::string_view list, std::string_view name);

}  // namespace brennix
