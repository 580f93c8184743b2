#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/Secrets.h"

namespace brennix {
namespace {

TEST(SecretsTest, EqualOnlyForIdenticalBytes) {
    EXPECT_TRUE(secretEquals("token", "token"));
    EXPECT_TRUE(secretEquals("", ""));
    EXPECT_FALSE(secretEquals("token", "Token"));
    EXPECT_FALSE(secretEquals("token", "token "));
    EXPECT_FALSE(secretEquals("token", ""));
    EXPECT_FALSE(secretEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// The kept digest of the server's secret follows each new value at once, on every thread.
TEST(SecretsTest, KnownSecretDigestFollowsTheSecret) {
    for (const std::string secret : {"one", "two", "one", ""}) {
        EXPECT_EQ(knownSecretDigest(secret), secretDigest(secret)) << secret;
    }
    std::thread other([] { EXPECT_EQ(knownSecretDigest("two"), secretDigest("two")); });
    other.join();
}

// Digests that differ in any one bit of any byte are unequal, wherever that byte lies.
TEST(SecretsTest, DigestsDifferingInAnyByteAreUnequal) {
    const SecretDigest digest = secretDigest("token");
    EXPECT_TRUE(secretDigestsEqual(digest, secretDigest("token")));
    for (std::size_t at = 0; at < digest.size(); ++at) {
        for (const std::uint8_t bit : {0x01, 0x80}) {
            SecretDigest other = digest;
            other[at] ^= bit;
            EXPECT_FALSE(secretDigestsEqual(digest, other)) << "byte " << at << " bit " << int(bit);
        }
    }
}

}  // namespace
}  // namespace brennix
