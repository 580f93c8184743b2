/*
 * Hashes the typed password and compares the result with the stored digest; if hashing fails, the
 * password counts as not matching.
 */
#include "ui/quickviews/model/PasswordCheck.h"

#include "common/CredentialCipher.h"
#include "core/Secrets.h"

namespace brennix {

bool lockPasswordMatches(const std::string& typed, const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return false;
    const std::optional<std::string> digest = common::sha256Base64(typed);
    if (!digest) return false;
    return secretEquals(*digest, *stored);
}

}  // namespace brennix
