/*
 * Sends requests through the route dispatcher and checks which row of the route table answers,
 * with what status and body. A test first puts handlers in the table, then sends a URI with the
 * master token or a scoped one, and compares what the handlers recorded with the responses
 * written. The records are shared members, so tests that loop over URIs clear them before each
 * send. Later tests cover what surrounds a handler: the remote-request flag, escaping exceptions,
 * the 403 rule of the token rows, the reading of query items, and answers given on the loop before
 * the main thread is asked.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>

#include "RouteTestSupport.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/RemoteRequest.h"
#include "core/UserDefaultManager.h"
#include "server/routes/RouteDispatch.h"

namespace brennix::test {
namespace {

// Compared as exact text, so the order of the keys and the absence of spaces count too.
constexpr std::string_view kUnknownEndpoint = R"({"result":"error","message":"Unknown endpoint"})";

class DispatcherTest : public RouteTestEnvironment {
protected:
    // Every reserved row answers its own number.
    void fillEveryRow() {
        // Rows are numbered from 1 in the order of this list, so index i is row i + 1. A row takes
        // one handler only: a test that calls this cannot also record a route at a reserved
        // prefix.
        const auto& prefixes = RouteTable::reservedPrefixes();
        for (std::size_t i = 0; i < prefixes.size(); ++i) {
            // The index is copied because the handler runs after the loop has ended; a reference
            // to it would dangle.
            table->setRoute(prefixes[i], [this, i](const RouteRequest&) {
                calledRows.push_back(i + 1);
                return RouteReply::json(R"({"result":"success","row":)" + std::to_string(i + 1) +
                                        "}");
            });
        }
    }

    // Gives the row number only when exactly one handler ran. None or several give nullopt, which
    // equals no expected number, so the comparison fails in both cases. It needs fillEveryRow
    // first, since only those handlers note their number.
    std::optional<std::size_t> rowReached(const std::string& uri) {
        calledRows.clear();
        sendWith(master, uri);
        if (calledRows.size() != 1) return std::nullopt;
        return calledRows[0];
    }

    std::vector<std::size_t> calledRows;
};

TEST_F(DispatcherTest, PrefixesMatchTheWholeURI) {
    // A prefix need not end at a slash or at the query: "/vm/listing" goes to "/vm/list" as well,
    // and the handler still sees the URI as it was sent.
    recordRoute("/vm/list");
    for (const std::string uri : {"/vm/listing", "/vm/list?x=1"}) {
        routed.clear();
        auto responses = sendWith(master, uri);
        ASSERT_EQ(routed.size(), 1u) << uri;
        EXPECT_EQ(routed[0].first, "/vm/list");
        EXPECT_EQ(routed[0].second.effectiveURI, uri);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 200u);
        EXPECT_EQ(responses[0].header("Content-Type"), "application/json");
    }
}

TEST_F(DispatcherTest, LongerPathsWinOverTheirPrefixes) {
    fillEveryRow();
    // Each URI stands with its row number, from 1. "/vm/snapshot/created" starts with
    // "/vm/snapshot/create" but not with "/vm/snapshot/createvm", so it reaches row 36 and not 34.
    const std::vector<std::pair<std::string, std::size_t>> cases{
        {"/vm/snapshot/createvm?name=a&snapshot=s&newname=b", 34},
        {"/vm/snapshot/created", 36},
        {"/auth/totp/anything", 13},
        {"/api/tokensX", 8},
        {"/vm/status?name=a", 30},
        {"/vm/stats?name=a", 104},
        {"/vm/starter?name=a", 16},
        {"/vm/balloon/set?name=a&target=5", 23},
        {"/vm/unlock/challenge?name=a", 31},
        {"/vm/logs/clear?name=a", 106},
        {"/vm/images/upload?name=x", 70},
    };
    for (const auto& [uri, row] : cases) EXPECT_EQ(rowReached(uri), row) << uri;
}

// The longest match and the first match in table order agree only while a longer prefix stands
// before the shorter ones it starts with. "/vm/images/upload" is row 70 and "/vm/images" row 71;
// the other way round, a scan in order would stop at the shorter one. A new reserved row has to
// keep this order.
TEST_F(DispatcherTest, LongestPrefixPicksWhatTheTableOrderPicks) {
    const auto& prefixes = RouteTable::reservedPrefixes();
    // The set drops repeated prefixes, so a prefix listed twice would leave fewer entries than
    // there are rows.
    std::set<std::string_view> distinct(prefixes.begin(), prefixes.end());
    EXPECT_EQ(distinct.size(), RouteTable::kReservedRowCount);
    fillEveryRow();
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const std::string uri = std::string(prefixes[i]) + "?a=1";
        // The first row in table order that the URI starts with.
        std::size_t firstMatch = 0;
        while (!stringStartsWith(uri, prefixes[firstMatch])) ++firstMatch;
        EXPECT_EQ(firstMatch, i) << uri;
        const auto* row = table->match(uri);
        ASSERT_TRUE(row) << uri;
        EXPECT_EQ(row->number, i + 1) << uri;
    }
    // The same through the whole road for a few rows.
    EXPECT_EQ(rowReached("/vm/images?a=1"), 71u);
    EXPECT_EQ(rowReached("/vm/template/createvm?a=1"), 53u);
}

// "/vm/snapshot/createvm" is reserved but has no handler here. It still wins the match and answers
// 404; falling back to the shorter prefix would run the create handler for a createvm request.
TEST_F(DispatcherTest, AnEmptyReservedRowDoesNotFallThrough) {
    recordRoute("/vm/snapshot/create");
    auto responses = sendWith(master, "/vm/snapshot/createvm?name=a");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 404u);
    EXPECT_EQ(responses[0].body, kUnknownEndpoint);
    EXPECT_TRUE(routed.empty());

    // An unknown path gets the same status and body, so a client cannot tell it from a reserved
    // row without a handler.
    responses = sendWith(master, "/vm/nothing");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 404u);
    EXPECT_EQ(responses[0].body, kUnknownEndpoint);
}

// Both prefixes fit the URI; the nine characters of "/vm/listx" beat the eight of "/vm/list",
// although it was registered later.
TEST_F(DispatcherTest, AddedPrefixesTakePartInLongestMatch) {
    recordRoute("/vm/list");
    recordRoute("/vm/listx");
    sendWith(master, "/vm/listx?y=1");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].first, "/vm/listx");
}

// Short prefixes and short URIs, and the loop's own look: a loop answer only where its row is
// the one that matches.
TEST_F(DispatcherTest, OnlyTheRowThatWinsTheMatchAnswersOnTheLoop) {
    recordRoute("/vm/list");
    recordRoute("/vm/listx");
    recordRoute("/x");
    // What this handler returns does not matter here: the test looks only at which row carries a
    // loop route.
    table->setLoopRoute("/vm/list", [](std::string_view, const ScopedTokenRef&) {
        return std::optional<RouteReply>();
    });
    struct Case {
        std::string uri;
        std::optional<std::string> matched;
        bool onLoop;
    };
    // "/vm/start" has no handler in this test and is matched all the same, as a match tells of the
    // row and not of its handler. In "/vm/list\xCC\x81" the bytes start with "/vm/list", but the
    // accent joins the "t" into another character, so nothing matches.
    const Case cases[] = {
        {"/vm/list?x=1", "/vm/list", true},
        {"/vm/list", "/vm/list", true},
        {"/vm/listx?y=1", "/vm/listx", false},
        {"/vm/lis", std::nullopt, false},
        {"/vm/lisT", std::nullopt, false},
        {"/vm/list\xCC\x81", std::nullopt, false},
        {"/vm/start?name=a", "/vm/start", false},
        {"/x", "/x", false},
        {"/xy", "/x", false},
        {"/", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& [uri, matched, onLoop] : cases) {
        const auto* row = table->match(uri);
        EXPECT_EQ(row ? std::optional(row->prefix) : std::nullopt, matched) << uri;
        const auto* loopRow = table->matchLoopRoute(uri);
        EXPECT_EQ(loopRow != nullptr, onLoop) << uri;
        if (loopRow) {
            EXPECT_EQ(loopRow, row) << uri;
        }
    }
}

// Prefixes and URIs outside ASCII still compare by character, whichever side is plain ASCII:
// U+212A KELVIN SIGN is "K" once normalized, and a decomposed "e" + U+0301 is U+00E9.
TEST_F(DispatcherTest, PrefixesOutsideASCIIMatchByCharacter) {
    recordRoute("/x/\u212A");
    recordRoute("/x/caf\u00e9");
    recordRoute("/x/c");
    // "/x/cafe" lacks the accent and falls to the shorter "/x/c". "/x/k" finds nothing, because
    // the Kelvin sign normalizes to a capital "K" and case is kept. An empty second value means
    // that no route is expected.
    const std::pair<std::string, std::string> cases[] = {
        {"/x/K?a=1", "/x/\u212A"},
        {"/x/\u212A?a=1", "/x/\u212A"},
        {"/x/cafe\u0301?a=1", "/x/caf\u00e9"},
        {"/x/caf\u00e9", "/x/caf\u00e9"},
        {"/x/cafe", "/x/c"},
        {"/x/k", ""},
    };
    for (const auto& [uri, prefix] : cases) {
        routed.clear();
        const auto responses = sendWith(master, uri);
        ASSERT_EQ(responses.size(), 1u) << uri;
        if (prefix.empty()) {
            EXPECT_TRUE(routed.empty()) << uri;
            EXPECT_EQ(responses[0].status, 404u) << uri;
            continue;
        }
        ASSERT_EQ(routed.size(), 1u) << uri;
        EXPECT_EQ(routed[0].first, prefix) << uri;
        // The route gets the request whole.
        EXPECT_EQ(routed[0].second.effectiveURI, uri);
        EXPECT_EQ(routed[0].second.head.uri, uri);
        EXPECT_TRUE(routed[0].second.isMaster);
        EXPECT_EQ(responses[0].status, 200u) << uri;
    }
}

TEST_F(DispatcherTest, TheMethodIsNotLookedAt) {
    recordRoute("/vm/start");
    for (const std::string method : {"DELETE", "PUT", "GET"}) {
        routed.clear();
        send(method, "/vm/start?name=a", {{"X-Auth-Token", master}});
        ASSERT_EQ(routed.size(), 1u) << method;
        EXPECT_EQ(routed[0].second.text("name"), "a");
    }
}

TEST_F(DispatcherTest, RegisteringAPrefixTwiceFails) {
    recordRoute("/vm/start");
    EXPECT_THROW(recordRoute("/vm/start"), RouteRegistrationError);
    recordRoute("/custom/route");
    EXPECT_THROW(recordRoute("/custom/route"), RouteRegistrationError);
    // Nothing was registered at "/vm/stop" in this test, so it is the empty handler that is
    // refused, not a repeated prefix.
    EXPECT_THROW(table->setRoute("/vm/stop", RouteHandler()), RouteRegistrationError);
}

TEST_F(DispatcherTest, TheRemoteRequestFlagCoversExactlyTheRoute) {
    // Optionals tell a flag that was read as false from a block that never ran.
    std::optional<bool> inside, queued;
    table->setRoute("/vm/info", [&](const RouteRequest&) {
        inside = isHandlingRemoteRequest();
        // The posted block runs after the route has returned, so work that a route defers no
        // longer counts as part of a remote request.
        MainQueue::shared().post([&] { queued = isHandlingRemoteRequest(); });
        return RouteReply::json(R"({"result":"success"})");
    });
    sendWith(master, "/vm/info?name=a");
    EXPECT_EQ(inside, true);
    EXPECT_EQ(queued, false);
    EXPECT_FALSE(isHandlingRemoteRequest());
}

TEST_F(DispatcherTest, AnEscapingExceptionAnswersInternalErrorAndIsLogged) {
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    std::mutex mutex;
    std::vector<LogEntry> entries;
    LogManager::shared().addSubscriber("dispatcher-test", std::nullopt, [&](const LogEntry& entry) {
        std::lock_guard lock(mutex);
        entries.push_back(entry);
    });
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    table->setRoute("/vm/info", [](const RouteRequest&) -> RouteReply {
        EXPECT_TRUE(isHandlingRemoteRequest());
        throw std::runtime_error("disk exploded");
    });

    auto responses = sendWith(master, "/vm/info?name=secret-machine");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 500u);
    // The client gets a fixed text; what the exception said goes to the log alone.
    EXPECT_EQ(responses[0].body, R"({"result":"error","message":"Internal error"})");
    // The flag was set inside the handler, so it has to be cleared on the way out of an exception
    // too, or later local work would pass for remote.
    EXPECT_FALSE(isHandlingRemoteRequest());

    // Flushing comes first so that the entry has arrived before it is counted. The subscriber is
    // then removed because its callback writes to locals of this test.
    LogManager::shared().flush();
    LogManager::shared().removeSubscriber("dispatcher-test");
    std::lock_guard lock(mutex);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].vmName, "Server");
    EXPECT_EQ(entries[0].type, LogType::error);
    EXPECT_NE(entries[0].message.find("disk exploded"), std::string::npos);
    // The entry carries the exception's text but neither the path nor the query, which here holds
    // a machine's name.
    EXPECT_EQ(entries[0].message.find("secret-machine"), std::string::npos);
    EXPECT_EQ(entries[0].message.find("/vm/info"), std::string::npos);
}

TEST_F(DispatcherTest, OwnReplyRoutesWriteNothingThroughTheDispatcher) {
    // A route that answers for itself returns own(), and the dispatcher then adds no response to
    // it.
    table->setRoute("/auth/totp/setup", [](const RouteRequest&) { return RouteReply::own(); });
    EXPECT_TRUE(sendWith(master, "/auth/totp/setup").empty());
}

TEST_F(DispatcherTest, TokenRowsAnswer403ExactlyForAnErrorResult) {
    const std::string notFound = R"({"result":"error","message":"Token not found"})";
    // The word "error" stands here as a label and, in escaped quotes, inside a message, while the
    // result is a success. A search of the text for "error" would wrongly turn this answer into a
    // 403.
    const std::string listed =
        R"({"result":"success","tokens":[{"label":"error","message":"\"error\""}]})";
    table->setRoute("/api/tokens/rotate",
                    [&](const RouteRequest&) { return RouteReply::json(notFound); });
    table->setRoute("/api/tokens", [&](const RouteRequest&) { return RouteReply::json(listed); });
    table->setRoute("/api/token-info",
                    [&](const RouteRequest&) { return RouteReply::json(notFound); });
    table->setRoute("/vm/info", [&](const RouteRequest&) { return RouteReply::json(notFound); });

    // The same "Token not found" body gives 403 under "/api/tokens/rotate" but 200 under
    // "/api/token-info" and "/vm/info": the status depends on the row as well as on the result.
    const std::vector<std::pair<std::string, unsigned>> cases{
        {"/api/tokens/rotate?tokenId=unknown", 403},
        {"/api/tokens", 200},
        {"/api/token-info", 200},
        {"/vm/info?name=a", 200},
    };
    for (const auto& [uri, status] : cases) {
        auto responses = sendWith(master, uri);
        ASSERT_EQ(responses.size(), 1u) << uri;
        EXPECT_EQ(responses[0].status, status) << uri;
    }
}

class ServerModeRouteTest : public DispatcherTest {
protected:
    void SetUp() override {
        // The base goes first, so that the environment is set up before the route is put in its
        // table.
        DispatcherTest::SetUp();
        registerServerModeRoute(*table);
    }
};

TEST_F(ServerModeRouteTest, ReportsTheModeLiterally) {
    auto responses = sendWith(master, "/settings/servermode");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200u);
    EXPECT_EQ(responses[0].body,
              R"({"result":"success","message":"Server mode is disabled.","enabled":false})");

    // The setting is changed behind the route's back, so the second answer is right only if the
    // route reads the setting at each request.
    ASSERT_TRUE(UserDefaultManager::shared().set("serverMode", true).success);
    responses = sendWith(master, "/settings/servermode");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body,
              R"({"result":"success","message":"Server mode is enabled.","enabled":true})");
    EXPECT_TRUE(mainWindow.serverModeChanges().empty());
}

TEST_F(ServerModeRouteTest, SetsTheModeOnlyForTrueOrFalse) {
    // Only lower-case "true" and "false" are taken. An empty value is refused like a wrong one;
    // leaving the item out is what asks for the current mode.
    for (const std::string value : {"TRUE", "1", ""}) {
        auto responses = sendWith(master, "/settings/servermode?enable=" + value);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 400u) << value;
        EXPECT_EQ(
            responses[0].body,
            R"({"result":"error","message":"Invalid 'enable' value. Use enable=true or enable=false."})");
    }
    EXPECT_FALSE(UserDefaultManager::shared().serverMode());
    EXPECT_TRUE(mainWindow.serverModeChanges().empty());

    auto responses = sendWith(master, "/settings/servermode?enable=true");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200u);
    EXPECT_EQ(responses[0].body, R"({"result":"success","message":"Server mode enabled."})");
    EXPECT_TRUE(UserDefaultManager::shared().serverMode());

    responses = sendWith(master, "/settings/servermode?enable=false");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, R"({"result":"success","message":"Server mode disabled."})");
    EXPECT_FALSE(UserDefaultManager::shared().serverMode());
    // Work still waiting on the main queue is run before the window's list is read; the list must
    // then hold both changes in the order of the requests.
    mainQueue.runPending();
    EXPECT_EQ(mainWindow.serverModeChanges(), (std::vector<bool>{true, false}));
}

// The item kinds, read through a route.
struct ItemCase {
    std::string query;
    // nullopt where the value is not wholly a number that fits in 64 bits.
    std::optional<std::int64_t> integer;
    std::optional<bool> trueFalse;
    // True only for the exact value "true"; an absent or unreadable item counts as false.
    bool flag;
};

TEST_F(DispatcherTest, RoutesReadTheirItemsByKind) {
    std::optional<RouteRequest> seen;
    table->setRoute("/vm/logs", [&](const RouteRequest& request) {
        seen = request;
        return RouteReply::json("{}");
    });
    // "%2B5" decodes to "+5" and reads as 5, while "%205" is refused for its leading space.
    // 9223372036854775807 is the largest value that fits; the longer number gives nothing and is
    // not clamped. Of two items with one name, the first counts.
    const std::vector<ItemCase> cases{
        {"v=%2B5", 5, std::nullopt, false},
        {"v=-3", -3, std::nullopt, false},
        {"v=5x", std::nullopt, std::nullopt, false},
        {"v=", std::nullopt, std::nullopt, false},
        {"v=%205", std::nullopt, std::nullopt, false},
        {"v=%2B-5", std::nullopt, std::nullopt, false},
        {"v=99999999999999999999", std::nullopt, std::nullopt, false},
        {"v=9223372036854775807", 9223372036854775807, std::nullopt, false},
        {"v=true", std::nullopt, true, true},
        {"v=false", std::nullopt, false, false},
        {"v=TRUE", std::nullopt, std::nullopt, false},
        {"v=1", 1, std::nullopt, false},
        {"w=true", std::nullopt, std::nullopt, false},
        {"v=true&v=false", std::nullopt, true, true},
        {"v", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // Cleared so that a request left from the case before cannot stand in for one that never
        // reached the route.
        seen.reset();
        sendWith(master, "/vm/logs?" + c.query);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->integer("v"), c.integer);
        EXPECT_EQ(seen->trueFalse("v"), c.trueFalse);
        EXPECT_EQ(seen->flag("v"), c.flag);
    }

    // The reading of "/vm/logs": "limit" 500 when absent or unreadable.
    for (const auto& [query, limit] : std::vector<std::pair<std::string, std::int64_t>>{
             {"name=a", 500}, {"name=a&limit=abc", 500}, {"name=a&limit=-3", -3}}) {
        sendWith(master, "/vm/logs?" + query);
        ASSERT_TRUE(seen);
        // The default replaces only a missing or unreadable value. -3 is readable and comes
        // through, so a route has to check the range itself.
        EXPECT_EQ(seen->integer("limit", 500), limit) << query;
    }
    // A target that does not parse has no items.
    sendWith(master, "/vm/logs?name=a&x=%zz");
    ASSERT_TRUE(seen);
    // "%zz" is no valid escape, and it costs the request all its items: even the well-formed
    // "name=a" before it is gone.
    EXPECT_FALSE(seen->text("name"));
    EXPECT_EQ(seen->text("name", "fallback"), "fallback");
}

TEST_F(DispatcherTest, ALoopAnswerIsWrittenAsTheMainThreadsAndNoneGoesOnToTheMainThread) {
    const std::string text = R"({"result":"success","vms":["a"]})";
    table->setRoute("/vm/list", [&](const RouteRequest& request) {
        routed.emplace_back("/vm/list", request);
        return RouteReply::json(text);
    });
    table->setRoute("/api/tokens", [](const RouteRequest&) {
        return RouteReply::json(R"({"result":"error","message":"no"})");
    });
    // Both loop routes return this by reference, so the test changes their answer between sends.
    // While it is empty, the request goes on to the main thread.
    std::optional<RouteReply> loopReply;
    std::vector<std::pair<std::string, std::optional<std::string>>> loopCalls;  // uri, token id
    const auto loopRoute = [&](std::string_view uri, const ScopedTokenRef& token) {
        // The token is null for a request with the master token, which is recorded as no id.
        loopCalls.emplace_back(std::string(uri),
                               token ? std::optional(token->tokenId) : std::nullopt);
        return loopReply;
    };
    table->setLoopRoute("/vm/list", loopRoute);
    table->setLoopRoute("/api/tokens", loopRoute);
    EXPECT_THROW(table->setLoopRoute("/vm/list", loopRoute), RouteRegistrationError);
    // "/vm/start" has no main-thread route in this test, so it cannot be given a loop route.
    EXPECT_THROW(table->setLoopRoute("/vm/start", loopRoute), RouteRegistrationError);
    const auto token = storeToken("t1", {"*"}, ScopedToken::Scope::admin);

    // Nothing on the loop: the main thread answers.
    const auto fromMain = sendWith(master, "/vm/list?x=1");
    ASSERT_EQ(routed.size(), 1u);
    ASSERT_EQ(loopCalls.size(), 1u);
    EXPECT_EQ(loopCalls[0], std::pair(std::string("/vm/list?x=1"), std::optional<std::string>()));

    // The loop's answer, with nothing left for the main thread: the same response.
    loopReply = RouteReply::json(text);
    const auto fromLoop = sendWith(master, "/vm/list?x=1");
    // Still one: the main thread's handler did not run again, and yet the whole response equals
    // the one it gave.
    EXPECT_EQ(routed.size(), 1u);
    EXPECT_EQ(fromLoop, fromMain);
    sendWith(token.secret, "/vm/list");
    ASSERT_EQ(loopCalls.size(), 3u);
    EXPECT_EQ(loopCalls[2], std::pair(std::string("/vm/list"), std::optional<std::string>("t1")));

    // The token rows' status rule holds on the loop too; a refused request never gets there.
    loopReply = RouteReply::json(R"({"result":"error","message":"no"})");
    const auto tokenRow = sendWith(master, "/api/tokens");
    ASSERT_EQ(tokenRow.size(), 1u);
    EXPECT_EQ(tokenRow[0].status, 403u);
    EXPECT_EQ(sendWith("wrong", "/vm/list").at(0).status, 401u);
    // Four calls: two master requests and one scoped request for "/vm/list", then "/api/tokens".
    // The request with the wrong token added none, since the token is checked before the loop
    // route is asked.
    EXPECT_EQ(loopCalls.size(), 4u);
}

}  // namespace
}  // namespace brennix::test
