/*
 * Runs configDataHasGeneralId over raw bytes and expects true just when the top level is an object
 * whose "general" member is an object with an "id" key.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/ConfigIdentifier.h"

namespace brennix {
namespace {

TEST(ConfigIdentifierTest, OnlyAnIdInsideTheGeneralObjectCounts) {
    // The id's value plays no part, so null and 17 count; broken, empty or non-UTF-8 bytes must
    // give false, not an exception.
    const struct {
        std::string bytes;
        bool hasId;
    } cases[] = {
        {R"({"general":{"id":"0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9","name":"a"}})", true},
        {R"({"general":{"id":null}})", true},
        {R"({"general":{"id":17}})", true},
        {R"({"general":{"name":"a"}})", false},
        {R"({"general":{},"id":"x"})", false},
        {R"({"general":[{"id":"x"}]})", false},
        {R"({"general":"id"})", false},
        {R"({"disks":[]})", false},
        {R"([{"general":{"id":"x"}}])", false},
        {R"({"general":{"id":"x"})", false},  // cut short
        {"", false},
        {"\xff\xfe", false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(configDataHasGeneralId(row.bytes), row.hasId) << row.bytes;
    }
}

}  // namespace
}  // namespace brennix
