/*
 * Checks the life of dashboard sessions, from creation under a random id to expiry, removal or
 * purge, and the cookie text that carries the id. Time is simulated: most cases move a manual
 * clock directly, while the hourly purge case derives its clock from the queue, so that advancing
 * the queue both fires the purge and ages the sessions. The rule running through the cases is that
 * a session lives seven days and is still valid at the exact instant of its expiry. Validation,
 * explicit removal and purging can each end a session, and the last case checks that an observer
 * hears of each ending once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "support/ManualMainQueue.h"

namespace brennix {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
using TokenType = DashboardSession::TokenType;

const TimePoint kStart = TimePoint(std::chrono::seconds(1781424000));  // 2026-06-14T08:00:00Z

// The access clock follows the queue's virtual time, so the hourly purge and the sessions'
// expiry see one time line.
class QueueClock final : public AccessClock {
public:
    explicit QueueClock(const test::ManualMainQueue& queue) : queue_(queue) {}
    // Advancing the queue by 1h therefore makes the clock read 09:00:00Z.
    TimePoint now() const override { return kStart + queue_.now(); }

private:
    const test::ManualMainQueue& queue_;
};

class SessionManagerTest : public ::testing::Test {
protected:
    test::ManualMainQueue queue;
    // Moves only when a test sets or advances it, and independently of the queue's virtual time.
    ManualAccessClock clock{kStart};
};

TEST_F(SessionManagerTest, CreatesSevenDaySessionsUnderRandomIds) {
    SessionManager manager(queue, clock);
    const auto master = manager.createSession("M", TokenType::master, std::nullopt);
    const auto scoped = manager.createSession("S", TokenType::scoped, "TOKEN-ID");
    ASSERT_TRUE(master && scoped);
    EXPECT_NE(*master, *scoped);
    // The fixed 4 is the UUID version digit and [89AB] its variant digit, so this accepts random
    // UUIDs in upper case only.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(*master, uuid)) << *master;

    // 604800 s is 7 * 24 * 3600, counted from the creation time.
    EXPECT_EQ(manager.validateSession(*master),
              (DashboardSession{*master, "M", TokenType::master, std::nullopt, kStart,
                                kStart + 604800s}));
    EXPECT_EQ(
        manager.validateSession(*scoped),
        (DashboardSession{*scoped, "S", TokenType::scoped, "TOKEN-ID", kStart, kStart + 604800s}));
    EXPECT_EQ(manager.validateSession("unknown"), std::nullopt);
    EXPECT_EQ(toText(TokenType::scoped), "scoped");
}

TEST_F(SessionManagerTest, ValidationAtTheExpiryBoundary) {
    SessionManager manager(queue, clock);
    const auto id = manager.createSession("M", TokenType::master, std::nullopt).value();

    clock.set(kStart + 604800s);
    EXPECT_TRUE(manager.validateSession(id)) << "valid exactly at its expiry";
    EXPECT_EQ(manager.validateSession(id)->expiresAt, kStart + 604800s) << "never extended";

    clock.set(kStart + 604801s);
    EXPECT_EQ(manager.validateSession(id), std::nullopt);
    EXPECT_EQ(manager.sessionCount(), 0u) << "an expired session is removed on validation";

    // Back at the start time the session would be valid again if its entry were still stored, so
    // an empty answer proves the deletion.
    clock.set(kStart);
    EXPECT_EQ(manager.validateSession(id), std::nullopt) << "removed, not merely hidden";
}

TEST_F(SessionManagerTest, RemovingOneSessionOrEveryOneOfACredential) {
    SessionManager manager(queue, clock);
    const auto a1 = manager.createSession("A", TokenType::scoped, "a").value();
    const auto a2 = manager.createSession("A", TokenType::scoped, "a").value();
    const auto b = manager.createSession("B", TokenType::scoped, "b").value();

    manager.removeSession(a1);
    manager.removeSession("unknown");
    EXPECT_FALSE(manager.validateSession(a1));
    EXPECT_TRUE(manager.validateSession(a2));

    // Matches on the secret "A", not on the token id "a". Of the two sessions opened with it, a2
    // is the one left to remove.
    manager.removeSessionsWithTokenSecret("A");
    EXPECT_FALSE(manager.validateSession(a2));
    EXPECT_TRUE(manager.validateSession(b));
    // Here "b" is the token id of the remaining session, whose secret is "B"; a match that ignored
    // case would wrongly remove it.
    manager.removeSessionsWithTokenSecret("b");  // secrets compare exactly
    EXPECT_TRUE(manager.validateSession(b));
}

// The first session is created at 0h and expires at 168h, the later one at 1h and expires at 169h.
// The advances stop at 1h, 168h, 169h and 170h, leaving two sessions at 168h, one at 169h and none
// at 170h.
TEST_F(SessionManagerTest, HourlyPurgeRunsOnTheMainQueueAndKeepsSessionsExpiringNow) {
    const QueueClock queueClock(queue);
    {
        // Scoped so that the manager is destroyed while its next purge is still waiting in the
        // queue.
        SessionManager manager(queue, queueClock);
        EXPECT_EQ(queue.pendingCount(), 1u) << "the purge is armed on creation";
        manager.createSession("M", TokenType::master, std::nullopt);
        queue.advance(1h);
        const auto later = manager.createSession("M", TokenType::master, std::nullopt).value();

        // Purge number 168 runs exactly at the first session's expiry: it stays.
        queue.advance(167h);
        EXPECT_EQ(manager.sessionCount(), 2u);
        EXPECT_EQ(queue.pendingCount(), 1u) << "each purge re-arms itself once";
        // One hour later the first one is gone without being looked up; the later one
        // expires exactly now and stays.
        queue.advance(1h);
        EXPECT_EQ(manager.sessionCount(), 1u);
        EXPECT_TRUE(manager.validateSession(later));
        queue.advance(1h);
        EXPECT_EQ(manager.sessionCount(), 0u);
    }
    // Once the manager is gone the armed purge does nothing and does not re-arm.
    queue.advance(1h);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(SessionManagerTest, PurgeOnDemandUsesTheSameBoundary) {
    SessionManager manager(queue, clock);
    manager.createSession("M", TokenType::master, std::nullopt);
    clock.set(kStart + 604800s);
    manager.purgeExpiredSessions();
    EXPECT_EQ(manager.sessionCount(), 1u);
    // The smallest step past the expiry is enough, which pins the comparison as strictly later
    // than.
    clock.advance(1ns);
    manager.purgeExpiredSessions();
    EXPECT_EQ(manager.sessionCount(), 0u);
}

TEST_F(SessionManagerTest, FailingGeneratorOpensNoSession) {
    // The injected generator reports failure, so no id can be made; creation must give up rather
    // than store a session under a weak or empty one.
    SessionManager manager(queue, clock, [](std::span<std::uint8_t>) { return false; });
    EXPECT_EQ(manager.createSession("M", TokenType::master, std::nullopt), std::nullopt);
    EXPECT_EQ(manager.sessionCount(), 0u);
}

TEST(SessionCookieTest, SessionIdFromCookieHeader) {
    // Pairs are split at semicolons and trimmed outside, and the name ends at the first equals
    // sign after it, so "a=b" survives as a value. The name must match exactly, including case.
    // The first non-empty value wins: in "bx_session=; bx_session=B" the empty one is passed over
    // and B is returned.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"bx_session=ID", "ID"},
        {"a=1; bx_session=ID", "ID"},
        {"bx_session=A; bx_session=B", "A"},
        {"bx_sessionX=1", std::nullopt},
        {"bx_session=", std::nullopt},
        {"bx_session=; bx_session=B", "B"},
        {"  bx_session=v  ", "v"},
        {"\tbx_session=v\t;x=1", "v"},
        {"bx_session=a=b", "a=b"},
        {"bx_session==v", "=v"},
        {"=bx_session=v", "v"},
        {"BX_SESSION=v", std::nullopt},
        {"bx_session", std::nullopt},
        {"bx_session =v", std::nullopt},
        {"bx_session= v", " v"},
        {";;; ;bx_session=v;;", "v"},
        {"", std::nullopt},
        {"a=1", std::nullopt},
    };
    for (const auto& [header, expected] : cases) {
        // The added quotes make leading and trailing blanks visible in a failure message.
        SCOPED_TRACE("\"" + header + "\"");
        EXPECT_EQ(SessionManager::sessionIDFromCookieHeader(header), expected);
    }
}

TEST(SessionCookieTest, CookieValues) {
    // Max-Age repeats the seven-day session lifetime in seconds, so the cookie and the session run
    // out together; the flag only appends Secure.
    EXPECT_EQ(SessionManager::sessionCookieValue("ID", false),
              "bx_session=ID; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800");
    EXPECT_EQ(SessionManager::sessionCookieValue("ID", true),
              "bx_session=ID; Path=/; HttpOnly; SameSite=Strict; Max-Age=604800; Secure");
    // Max-Age=0 makes the browser drop the cookie at once. Path has to equal the one it was set
    // with, or the browser would treat it as a different cookie.
    EXPECT_EQ(SessionManager::kClearingCookieValue,
              "bx_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

// The pages opened through a session end with it, however it ends: each ending is told once,
// with the session's id.
TEST_F(SessionManagerTest, EverySessionThatEndsIsToldToTheObserver) {
    SessionManager manager(queue, clock);
    std::vector<std::string> ended;
    manager.setEndObserver([&](const std::string& id) { ended.push_back(id); });
    const auto signedOut = manager.createSession("M", TokenType::master, std::nullopt).value();
    const auto withSecret = manager.createSession("S", TokenType::scoped, "T").value();
    const auto kept = manager.createSession("M", TokenType::master, std::nullopt).value();

    manager.removeSession(signedOut);
    // A repeated or unknown id ends nothing, so the observer must stay silent.
    manager.removeSession(signedOut);
    manager.removeSession("unknown");
    EXPECT_EQ(ended, std::vector<std::string>{signedOut});
    manager.removeSessionsWithTokenSecret("S");
    EXPECT_EQ(ended, (std::vector<std::string>{signedOut, withSecret}));

    // Past the expiry: found by a validation, or purged.
    const auto late = manager.createSession("M", TokenType::master, std::nullopt).value();
    // The clock has not moved until here, so kept and late share one expiry and are now both past
    // it. Validation takes kept and the purge finds late, which fixes their order in the list.
    clock.advance(SessionManager::kSessionLifetime + 1s);
    EXPECT_EQ(manager.validateSession(kept), std::nullopt);
    manager.purgeExpiredSessions();
    EXPECT_EQ(ended, (std::vector<std::string>{signedOut, withSecret, kept, late}));
}

}  // namespace
}  // namespace brennix
