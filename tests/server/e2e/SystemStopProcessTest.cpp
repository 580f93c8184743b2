// The system's stop (SIGTERM) of the real brennix right after requests with a scoped token: the
// uses not yet written are written on the way out, and the process ends cleanly.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "MachineRoutesFixture.h"
#include "core/UserDefaultManager.h"

namespace brennix::test {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// The token as stored in the application's settings file.
std::optional<ScopedToken> storedToken(const MachineRoutesFixture& fixture,
                                       const std::string& tokenId) {
    UserDefaultManager settings(fixture.home() / ".config" / "Brennix" / "settings.json");
    return settings.scopedTokenForId(tokenId);
}

TEST(SystemStopProcessTest, AStopRightAfterScopedTrafficEndsCleanlyWithTheLastUseWritten) {
    MachineRoutesFixture fixture;
    ASSERT_TRUE(fixture.start(BRENNIX_E2E_APP)) << fixture.applicationErrors();
    const auto created = fixture.request("/api/tokens/create?label=load&scope=operator&vmNames=*");
    ASSERT_EQ(created.json.value("result", ""), "success") << created.body;
    const std::string secret = created.json.value("secret", "");
    const std::string tokenId = created.json.value("tokenId", "");

    // The first use is written at once; the uses after it wait for the next write, which comes
    // at most once a second, so that the stop below finds them not yet written.
    ASSERT_EQ(fixture.request("/vm/list", secret).status, 200u);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!storedToken(fixture, tokenId).value_or(ScopedToken{}).lastUsedAt) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << "the first use of the token was never written";
        std::this_thread::sleep_for(20ms);
    }
    const auto burstBegan = std::chrono::floor<std::chrono::microseconds>(SystemClock::now());
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (fixture.request("/vm/list", secret).status == 200u) ++answered;
            }
        });
    }
    for (auto& client : clients) client.join();
    ASSERT_EQ(answered.load(), 100);

    EXPECT_EQ(fixture.stop(), 0) << fixture.applicationErrors();
    const auto token = storedToken(fixture, tokenId);
    ASSERT_TRUE(token.has_value());
    ASSERT_TRUE(token->lastUsedAt.has_value());
    EXPECT_GE(*token->lastUsedAt, burstBegan) << "the last uses before the stop were not written";
}

}  // namespace
}  // namespace brennix::test
