#pragma once

#include <optional>
#include <string>

namespace brennix {

// Whether `typed`, exactly as typed (no trimming), is the password whose digest is `stored`
// (the Base64 SHA-256 digest kept in a machine's configuration). The digests are compared in
// constant time. A machine without a stored digest, or an empty one, matches nothing.
bool lockPasswordMatches(const std::string& typed, const std::optional<std::string>& stored);

}  // namespace brennix
