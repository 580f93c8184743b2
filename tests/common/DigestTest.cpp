/*
 * Compares MD5 and SHA-256 hex digests with their well-known values for the empty text and for
 * "abc", first on one thread, then on four that switch between the two algorithms.
 */
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "common/Digest.h"

namespace brennix::common {
namespace {

TEST(DigestTest, KnownVectors) {
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A thread's digests share one context: each algorithm in turn, on several threads at once,
// still gives every known value.
TEST(DigestTest, AlternatingAlgorithmsOnSeveralThreads) {
    std::vector<std::future<bool>> threads;
    for (int thread = 0; thread < 4; ++thread) {
        // The async policy gives each task a thread of its own; the default policy may put the
        // work off until get(), which would run the tasks one after another.
        threads.push_back(std::async(std::launch::async, [] {
            bool right = true;
            for (int round = 0; round < 50; ++round) {
                right =
                    right && sha256Hex("abc") ==
                                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
                // Once `right` is false, && skips the remaining digests.
                right = right && md5Hex("abc") == "900150983cd24fb0d6963f7d28e17f72";
            }
            return right;
        }));
    }
    for (auto& thread : threads) EXPECT_TRUE(thread.get());
}

}  // namespace
}  // namespace brennix::common
