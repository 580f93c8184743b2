#include "core/Secrets.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace brennix
