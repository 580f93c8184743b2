/*
 * Hashes secrets before comparing them, so the compare works on two digests of equal length.
 */
#include "core/Secrets.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/Digest.h"

namespace brennix {

SecretDigest secretDigest(std::string_view secret) { return common::sha256(secret); }

const SecretDigest& knownSecretDigest(const std::string& known) {
    struct Kept {
        std::string secret;
        SecretDigest digest = secretDigest("");
    };
    // One slot per thread, so no lock is needed; a different `known` overwrites it, and references
    // returned earlier on this thread then show the new digest.
    static thread_local Kept kept;
    if (kept.secret != known) {
        kept.digest = secretDigest(known);
        kept.secret = known;
    }
    return kept.digest;
}

bool secretEquals(std::string_view a, std::string_view b) {
    return secretDigestsEqual(secretDigest(a), secretDigest(b));
}

}  // namespace brennix
