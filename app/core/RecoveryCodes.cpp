/*
 * Checks a recovery code against a list of digests and hands back the list without the one used,
 * which the caller has to keep for the code to be spent.
 */
#include "core/RecoveryCodes.h"

#include <cstddef>
#include <optional>

#include "common/Digest.h"
#include "core/Secrets.h"

namespace brennix {

std::string sha256Hex(std::string_view text) { return common::sha256Hex(text); }

ConsumedRecoveryCode consumeRecoveryCode(std::string_view code, std::vector<std::string> hashes) {
    std::string lowered(code);
    // Codes that differ only in ASCII case give the same digest, so "AB12" matches an entry made
    // from "ab12".
    for (char& character : lowered) {
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
    }
    const std::string digest = sha256Hex(lowered);

    // Every entry is compared, so the time taken does not tell where (or whether) it matched.
    std::optional<std::size_t> match;
    for (std::size_t index = 0; index < hashes.size(); ++index) {
        const bool equal = secretEquals(hashes[index], digest);
        // The first match is kept without leaving the loop; of two equal entries, the later one
        // stays in the list.
        if (equal && !match) match = index;
    }
    if (!match) return {std::move(hashes), false};
    hashes.erase(hashes.begin() + static_cast<std::ptrdiff_t>(*match));
    return {std::move(hashes), true};
}

}  // namespace brennix
