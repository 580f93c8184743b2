/*
 * Checks that relocating a recovery partition is refused in both the blocking and the asynchronous
 * form. The first throws its error, the second hands it to a completion that runs once the test
 * drives the main queue.
 */
#include <gtest/gtest.h>

#include "core/RecoveryPartition.h"
#include "support/CoreTestEnvironment.h"

namespace brennix {
namespace {

class RecoveryPartitionTest : public test::CoreTestEnvironment {};

TEST_F(RecoveryPartitionTest, BothFormsRefuseAtOnce) {
    try {
        relocateRecoveryPartitionBlocking(home() / "disk.img");
        FAIL() << "no error";
    } catch (const RelocationError& error) {
        EXPECT_STREQ(error.what(),
                     "Failed to relocate recovery partition: macOS guests are not supported on "
                     "Linux.");
    }

    // The outer optional tells whether the completion ran, the inner one whether it brought an
    // error; a single level would confuse "not called yet" with "succeeded".
    std::optional<std::optional<RelocationError>> result;
    relocateRecoveryPartition("/images/mac os.img",
                              [&](const std::optional<RelocationError>& error) { result = error; });
    EXPECT_FALSE(result) << "the completion runs later, on the main queue";
    mainQueue.runPending();
    ASSERT_TRUE(result && *result);
    EXPECT_STREQ((*result)->what(),
                 "Failed to Relocate Recovery Partition in disk image: /images/mac os.img. "
                 "Output: . Error Output: macOS guests are not supported on Linux.");
}

}  // namespace
}  // namespace brennix
