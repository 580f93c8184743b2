#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brennix {

// The SHA-256 digest of a text as lower-case hexadecimal.
std::string sha256Hex(std::string_view text);

struct ConsumedRecoveryCode {
    // The digests left after the use.
    std::vector<std::string> hashes;
    bool found = false;

    bool operator==(const ConsumedRecoveryCode&) const = default;
};

// Uses up a recovery code: the code is lower-cased (ASCII letters only, nothing trimmed) and
// its digest compared in constant time with every entry; the first equal entry is removed.
// Without a match the list comes back unchanged and `found` is false.
ConsumedRecoveryCode consumeRecoveryCode(std::string_view code, std::vector<std::string> hashes);

}  // namespace brennix
