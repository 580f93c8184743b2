#include "core/Secrets.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "common/Digest.h"

namespace brennix {

SecretDigest secretDigest(std::string_view secret) { return common::sha256(secret); }

bool secretDigestsEqual(const SecretDigest& a, const SecretDigest& b) {
    // Every word is compared whatever the earlier ones held, so the time tells nothing about
    // where the digests differ; a word at a time, as a scan of 100 stored tokens runs this for
    // each request.
    std::uint64_t difference = 0;
    for (std::size_t at = 0; at < a.size(); at += sizeof(std::uint64_t)) {
        std::uint64_t left = 0;
        std::uint64_t right = 0;
        std::memcpy(&left, a.data() + at, sizeof left);
        std::memcpy(&right, b.data() + at, sizeof right);
        difference |= left ^ right;
    }
    return difference == 0;
}

const SecretDigest& knownSecretDigest(const std::string& known) {
    struct Kept {
        std::string secret;
        SecretDigest digest = secretDigest("");
    };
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
