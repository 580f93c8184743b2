#include "core/Secrets.h"

#include <openssl/crypto.h>

#include "common/Digest.h"

namespace brennix {

bool secretEquals(std::string_view a, std::string_view b) {
    const auto digestA = common::sha256(a);
    const auto digestB = common::sha256(b);
    return CRYPTO_memcmp(digestA.data(), digestB.data(), digestA.size()) == 0;
}

}  // namespace brennix
