#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "cli/e2e/ChildProcess.h"

extern char** environ;

namespace brennix::test {
namespace {

using namespace std::chrono_literals;

// Runs one case of the memory probe in a process of its own and answers its figures; a case
// that failed its own checks fails the test.
std::map<std::string, long long> probe(const std::string& name) {
    zelk::testing::SpawnOptions options;
    options.argv = {BRENNIX_SERVER_MEMORY_PROBE, "--gtest_filter=MemoryProbe." + name};
    for (char** variable = environ; *variable; ++variable) options.environment.push_back(*variable);
    const auto run = zelk::testing::runProcess(options, 100s);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::map<std::string, long long> figures;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, key;
        long long value = 0;
        if (words >> word >> key >> value && word == "figure") figures[key] = value;
    }
    std::cout << run.out;
    return figures;
}

TEST(ServerMemoryTest, KeysIntoAGuestThatDoesNotReadHoldTheClientBackAndCostNoMemory) {
    auto figures = probe("KeysTypedIntoAGuestThatDoesNotRead");
    ASSERT_TRUE(figures.contains("rss-after-kib"));
    // The kernel's socket buffers take a few megabytes; the rest waits in the client.
    EXPECT_LT(figures["sent-before-the-guest-read"], figures["typed-bytes"] / 4);
    EXPECT_EQ(figures["arrived-in-order"] + 0, 64ll * 1024 * 1024);
    EXPECT_LT(figures["rss-held-kib"] - figures["rss-before-kib"], 8 * 1024);
    EXPECT_LT(figures["rss-after-kib"] - figures["rss-before-kib"], 8 * 1024);
}

TEST(ServerMemoryTest, MemoryAFloodOfConnectionsTookGoesBackAfterwards) {
    auto figures = probe("HalfOpenConnectionFlood");
    ASSERT_TRUE(figures.contains("rss-after-kib"));
    const long long flood = figures["rss-peak-kib"] - figures["rss-before-kib"];
    const long long kept = figures["rss-after-kib"] - figures["rss-before-kib"];
    // A flood that costs too little to measure shows nothing.
    ASSERT_GT(flood, 8 * 1024);
    EXPECT_LT(kept, flood / 4) << "of " << flood << " KiB the flood took";
}

}  // namespace
}  // namespace brennix::test
