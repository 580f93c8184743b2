#include "core/Secrets.h"

#include <openssl/crypto.h>

#include "common/Digest.h"

namespace brennix {

SecretDigest secretDigest(std::string_view secret) { return common::sha256(secret); }

bool secretDigestsEqual(const SecretDigest& a, const SecretDigest& b) {
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool secretEquals(std::string_view a, std::string_view b) {
    return secretDigestsEqual(secretDigest(a), secretDigest(b));
}

}  // namespace brennix
