#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "LiveServerFixture.h"
#include "common/GroupUserDefaultManager.h"
#include "common/UTF8.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "server/sockets/WebSocketLogsHandler.h"
#include "support/BadFileForms.h"
#include "support/BoundedWait.h"

namespace brennix::test {
namespace {

using nlohmann::json;
using Kind = WebSocketTestClient::Kind;

class LogsSocketTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
        // Machines these tests follow, beside the fixture's: a name outside the library that the
        // log holds no record of is no source, and its socket is refused.
        for (const char* name : {"alpha", "gamma", "Caf\xC3\xA9"}) context->library.push_back(name);
        startServer(adjustHooks);
    }

    void addScopedToken(const std::string& secret, std::vector<std::string> vmNames) {
        ScopedToken token;
        token.tokenId = "id-" + secret;
        token.secret = secret;
        token.label = secret;
        token.vmNames = std::move(vmNames);
        token.createdAt = std::chrono::system_clock::now();
        auto tokens = UserDefaultManager::shared().scopedTokens();
        tokens.push_back(token);
        ASSERT_TRUE(UserDefaultManager::shared().setScopedTokens(tokens).success);
    }

    // The answer to the upgrade of `target` as a browser asks for it: a refused one is an
    // HTTP answer with the refusal, never a 101.
    WireResponse upgradeAnswer(const std::string& target) {
        return get(target, {"Upgrade: websocket", "Connection: Upgrade",
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                            "Sec-WebSocket-Version: 13"});
    }
    // Checks that `target` is refused over HTTP with `status` and {"result":"error","message":
    // message}, and that nothing began to follow the log.
    void expectRefusedUpgrade(const std::string& target, unsigned status,
                              const std::string& message) {
        const auto subscribers = LogManager::shared().subscriberCount();
        const auto answer = upgradeAnswer(target);
        EXPECT_EQ(answer.status, status) << answer.raw.substr(0, 200);
        EXPECT_EQ(json::parse(answer.body, nullptr, false),
                  (json{{"result", "error"}, {"message", message}}))
            << answer.body;
        auto client = open(target);
        EXPECT_FALSE(client->connected()) << "the upgrade was accepted";
        EXPECT_EQ(LogManager::shared().subscriberCount(), subscribers);
    }
    // Checks that `target` is refused over HTTP with 500 and an error naming `file` and, where
    // the system's reason does not depend on the reader, the reason of `form`.
    void expectUnreadRefusal(const std::string& target, const std::filesystem::path& file,
                             std::optional<BadFileForm> form) {
        const auto subscribers = LogManager::shared().subscriberCount();
        const auto answer = answersWithoutHanging(file, [&] {
            const auto refused = upgradeAnswer(target);
            EXPECT_EQ(refused.status, 500u) << refused.raw.substr(0, 200);
            return refused.body;
        });
        const auto said = json::parse(answer, nullptr, false);
        ASSERT_TRUE(said.is_object()) << answer;
        EXPECT_EQ(said.value("result", ""), "error") << answer;
        const std::string message = said.value("message", "");
        EXPECT_NE(message.find(file.string()), std::string::npos) << answer;
        if (const auto reason = form ? badFileFormReason(*form) : std::nullopt) {
            EXPECT_NE(message.find(*reason), std::string::npos) << answer;
        }
        EXPECT_EQ(LogManager::shared().subscriberCount(), subscribers);
    }

    // Hooks changed before the server starts.
    std::function<void(ServerHooks&)> adjustHooks;
};

// A log socket opened while the log does not read says why, naming the file, rather than
// follow a log that stays silent; no log yet, and lines that do not read, are followed.
TEST_F(LogsSocketTest, ALogThatDoesNotReadIsTheAnswerOfTheSocket) {
    const std::filesystem::path log = LogManager::shared().logFileURL();
    const std::string good =
        LogEntry{std::chrono::system_clock::now(), "alpha", LogType::info, "an earlier record"}
            .encodeLine() +
        "\n";
    for (const auto& [form, label] : displayBadFileForms(true)) {
        SCOPED_TRACE(label);
        LogManager::shared().flush();
        placeBadFileForm(log, form, good);
        for (const std::string name : {"alpha", ""}) {
            SCOPED_TRACE("/ws/logs/" + name);
            switch (form) {
                case BadFileForm::missing:
                case BadFileForm::empty:
                case BadFileForm::garbage:
                case BadFileForm::notUTF8:
                    expectStillFollowing(*followLog(name, master), name, "followed");
                    break;
                default: {
                    std::optional<WithoutPermissionOverride> restricted;
                    if (form == BadFileForm::unreadable) {
                        restricted.emplace(log,
                                           std::vector<std::filesystem::path>{
                                               UserDefaultManager::shared().path(),
                                               common::GroupUserDefaultManager::shared().path()});
                    }
                    expectUnreadRefusal("/ws/logs/" + name + "?token=" + master, log, form);
                }
            }
        }
        LogManager::shared().flush();
        std::error_code ignored;
        std::filesystem::remove_all(log, ignored);
    }
}

// A named log socket finds its machine in the machine list: a list that does not read is said,
// naming the file, after a scoped token's own list has been held against the name. The whole
// log needs no list.
TEST_F(LogsSocketTest, AMachineListThatDoesNotReadIsTheAnswerOfANamedSocket) {
    addScopedToken("S1", {"alpha"});
    const std::filesystem::path settings = UserDefaultManager::shared().path();
    onMain([&] {
        context->listingFailure = common::ReadFailure{
            settings, common::ReadFailureReason::notRegularFile, std::strerror(EISDIR)};
    });
    for (const std::string& target :
         std::vector<std::string>{"/ws/logs/alpha?token=" + master, "/ws/logs/alpha?token=S1",
                                  "/ws/logs/nosuch?token=" + master}) {
        SCOPED_TRACE(target);
        expectUnreadRefusal(target, settings, BadFileForm::folder);
    }
    expectRefusedUpgrade("/ws/logs/gamma?token=S1", 403, "This token is scoped to: alpha");
    expectStillFollowing(*followLog("", master), "", "the whole log");
}

// Once upgraded, a socket that finds what it follows unreadable (the machine list or the log
// changed since the server looked) says why in a message, then closes with 1011.
class LogsSocketUpgradedTest : public LogsSocketTest {
protected:
    LogsSocketUpgradedTest() {
        adjustHooks = [](ServerHooks& hooks) { hooks.logsSocketRefusal = nullptr; };
    }
};

TEST_F(LogsSocketUpgradedTest, WhatDoesNotReadIsSaidThenTheSocketClosesWith1011) {
    const std::filesystem::path log = LogManager::shared().logFileURL();
    const std::filesystem::path settings = UserDefaultManager::shared().path();
    struct Case {
        std::string label;
        std::function<void()> breakIt;
        std::filesystem::path file;
    };
    const std::vector<Case> cases{
        {"the log is a folder",
         [&] {
             LogManager::shared().flush();
             placeBadFileForm(log, BadFileForm::folder);
         },
         log},
        {"the machine list did not read",
         [&] {
             onMain([&] {
                 context->listingFailure = common::ReadFailure{
                     settings, common::ReadFailureReason::notRegularFile, std::strerror(EISDIR)};
             });
         },
         settings},
    };
    const auto subscribers = LogManager::shared().subscriberCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.breakIt();
        auto client = open("/ws/logs/alpha?token=" + master);
        ASSERT_TRUE(client->connected());
        const auto message = client->nextMessage();
        ASSERT_TRUE(message) << "no message said why";
        const auto said = json::parse(message->data, nullptr, false);
        ASSERT_TRUE(said.is_object()) << message->data;
        EXPECT_EQ(said.value("result", ""), "error") << message->data;
        EXPECT_NE(said.value("message", "").find(c.file.string()), std::string::npos)
            << message->data;
        EXPECT_NE(said.value("message", "").find(std::strerror(EISDIR)), std::string::npos)
            << message->data;
        const auto close = client->nextClose();
        ASSERT_TRUE(close) << "the socket was not closed";
        EXPECT_EQ(close->closeCode, 1011);
        EXPECT_FALSE(close->closeReason.empty());
        EXPECT_EQ(LogManager::shared().subscriberCount(), subscribers);
        std::error_code ignored;
        std::filesystem::remove_all(log, ignored);
        onMain([&] { context->listingFailure.reset(); });
    }
}

TEST_F(LogsSocketTest, TheMasterTokenFollowsEveryNewEntryInTheLogLineFormat) {
    LogManager::shared().log("alpha", LogType::info, "before the connection");
    LogManager::shared().flush();
    auto client = followLog("", master);
    LogManager::shared().log("alpha", LogType::info, "path a/b");
    LogManager::shared().log("Server", LogType::error, "server entry");
    const auto first = client->nextMessage();
    const auto second = client->nextMessage();
    ASSERT_TRUE(first && second);
    const auto entry = json::parse(first->data);
    EXPECT_EQ(entry["vmName"], "alpha");
    EXPECT_EQ(entry["message"], "path a/b");
    EXPECT_NE(first->data.find(R"(a\/b)"), std::string::npos);
    EXPECT_TRUE(std::regex_match(entry["timestamp"].get<std::string>(),
                                 std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")));
    const auto decoded = LogEntry::decodeLine(first->data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->encodeLine(), first->data);
    EXPECT_EQ(json::parse(second->data)["vmName"], "Server");
    EXPECT_EQ(json::parse(second->data)["type"], "error");
}

TEST_F(LogsSocketTest, AMachineStreamHoldsOnlyThatExactName) {
    auto one = followLog("alpha", master);
    auto two = followLog("alpha", master);
    drainLog(*one);  // the second socket's markers
    for (const std::string name : {"Alpha", "alpha2", "alpha"}) {
        LogManager::shared().log(name, LogType::info, "from " + name);
    }
    for (auto* client : {one.get(), two.get()}) {
        const auto message = client->nextMessage();
        ASSERT_TRUE(message);
        EXPECT_EQ(json::parse(message->data)["message"], "from alpha");
        EXPECT_FALSE(client->nextMessage(std::chrono::milliseconds(100)));
    }
}

// A machine named like one of the application's own log sources follows none of the
// application's records; the whole log, which the master token follows, has them.
TEST_F(LogsSocketTest, AMachineNamedLikeTheApplicationFollowsNoneOfItsRecords) {
    onMain([this] { context->library.push_back("Server"); });
    auto whole = followLog("", master);
    const auto subscribers = LogManager::shared().subscriberCount();
    auto named = open("/ws/logs/Server?token=" + master);
    ASSERT_TRUE(named->connected());
    ASSERT_TRUE(eventually([&] { return LogManager::shared().subscriberCount() > subscribers; }))
        << "the socket of the machine named Server did not subscribe";
    LogManager::shared().log("Server", LogType::error, "the application's record");
    const auto seen = whole->nextMessage();
    ASSERT_TRUE(seen);
    EXPECT_EQ(json::parse(seen->data)["message"], "the application's record");
    const auto leaked = named->nextMessage(std::chrono::milliseconds(200));
    EXPECT_FALSE(leaked) << leaked->data;
}

TEST_F(LogsSocketTest, AScopedTokenIsRefusedOutsideItsMachines) {
    addScopedToken("S1", {"alpha", "beta"});
    addScopedToken("S2", {"*"});
    struct Case {
        std::string target;
        std::optional<std::string> refusal;
    };
    const std::vector<Case> cases = {
        {"/ws/logs/gamma?token=S1", "This token is scoped to: alpha, beta"},
        {"/ws/logs/?token=S1", "This token is scoped to: alpha, beta"},
        {"/ws/logs/?token=S2", "This token is scoped to: All VMs"},
    };
    for (const auto& [target, refusal] : cases) {
        SCOPED_TRACE(target);
        expectRefusedUpgrade(target, 403, *refusal);
    }
    // A "*" token follows any named machine; "alpha" is in S1's list.
    auto gamma = followLog("gamma", "S2");
    auto alpha = followLog("alpha", "S1");
    LogManager::shared().log("gamma", LogType::info, "g");
    const auto message = gamma->nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(json::parse(message->data)["message"], "g");
}

// A log socket finds its source as the logs route does: the listed machine the name stands for
// (its exact name or a canonically equivalent spelling), else a name the log holds records of (a
// deleted machine's); anything else is refused with the route's own error. A scoped token's list
// is held against the source found, and refuses a name outside it before saying whether it
// exists.
TEST_F(LogsSocketTest, ANameIsFollowedAsTheSourceTheLogsRouteFinds) {
    addScopedToken("S1", {"My VM"});
    LogManager::shared().log("gone", LogType::info, "kept after the machine was deleted");
    LogManager::shared().flush();
    struct Case {
        std::string path;  // the name as sent in the socket's path
        std::string token;
        // The source whose records the socket streams, or the refusal it answers.
        std::optional<std::string> source;
        std::optional<std::string> refusal;
        // The status the refused upgrade is answered with.
        unsigned status = 0;
    };
    const std::vector<Case> cases = {
        {"nosuch", master, std::nullopt, "VM 'nosuch' does not exist", 404},
        {"My%20VM", master, "My VM", std::nullopt},
        {"Cafe%CC%81", master, "Caf\xC3\xA9", std::nullopt},
        {"%C2%A0My%20VM", master, "My VM", std::nullopt},
        {"gone", master, "gone", std::nullopt},
        {"My%20VM%20", "S1", "My VM", std::nullopt},
        {"vm", "S1", std::nullopt, "This token is scoped to: My VM", 403},
        {"nosuch", "S1", std::nullopt, "This token is scoped to: My VM", 403},
    };
    int records = 0;
    const auto subscribers = LogManager::shared().subscriberCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.token);
        // The socket of the row before has gone, and its subscriber with it.
        ASSERT_TRUE(
            eventually([&] { return LogManager::shared().subscriberCount() == subscribers; }));
        const std::string target = "/ws/logs/" + c.path + "?token=" + c.token;
        if (c.refusal) {
            expectRefusedUpgrade(target, c.status, *c.refusal);
            continue;
        }
        auto client = open(target);
        ASSERT_TRUE(client->connected());
        // The subscription may still be on its way: the source logs until its record arrives.
        const std::string record = "record " + std::to_string(++records);
        std::optional<json> received;
        const auto deadline = std::chrono::steady_clock::now() + kEventLimit;
        while (!received && std::chrono::steady_clock::now() < deadline) {
            LogManager::shared().log(*c.source, LogType::info, record);
            if (const auto message = client->nextMessage(std::chrono::milliseconds(50))) {
                received = json::parse(message->data);
            }
        }
        if (!received) {
            ADD_FAILURE() << "the source's record never arrived";
            continue;
        }
        EXPECT_EQ((*received)["vmName"], *c.source);
        EXPECT_EQ((*received)["message"], record);
    }
}

TEST(LogsScopeRefusalTest, ListsEveryNameAsValidJSONAndCutsTheCloseReason) {
    EXPECT_EQ(WebSocketLogsHandler::scopeRefusal({"x\"y"}, "other"),
              "This token is scoped to: x\"y");
    EXPECT_FALSE(WebSocketLogsHandler::scopeRefusal({"a", "b"}, "b"));
    EXPECT_FALSE(WebSocketLogsHandler::scopeRefusal({"*"}, "z"));
    EXPECT_EQ(WebSocketLogsHandler::scopeRefusal({"*"}, ""), "This token is scoped to: All VMs");
}

TEST_F(LogsSocketTest, ARefusalWithManyOrQuotedNamesStaysReadable) {
    std::vector<std::string> many;
    for (int i = 1; i <= 30; ++i) many.push_back((i < 10 ? "machine-0" : "machine-") +
                                                 std::to_string(i));
    std::vector<std::string> accented(30, "\xC3\xA9\xC3\xA9\xC3\xA9");
    addScopedToken("quoted", {"x\"y"});
    addScopedToken("many", many);
    addScopedToken("accented", accented);
    for (const auto& [token, names] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"quoted", {"x\"y"}}, {"many", many}, {"accented", accented}}) {
        SCOPED_TRACE(token);
        const auto answer = upgradeAnswer("/ws/logs/nobody?token=" + token);
        EXPECT_EQ(answer.status, 403u);
        const auto parsed = json::parse(answer.body, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << answer.body;
        const auto message = parsed.value("message", "");
        EXPECT_TRUE(message.starts_with("This token is scoped to: ")) << message;
        for (const auto& name : names) EXPECT_NE(message.find(name), std::string::npos);
    }
}

TEST_F(LogsSocketTest, NothingIsStreamedWhileLoggingIsOffAndTheSubscriberLeavesWithTheClient) {
    const auto subscribers = LogManager::shared().subscriberCount();
    auto client = followLog("alpha", master);
    EXPECT_EQ(LogManager::shared().subscriberCount(), subscribers + 1);
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", false).success);
    LogManager::shared().log("alpha", LogType::info, "while off");
    LogManager::shared().flush();
    EXPECT_FALSE(client->nextMessage(std::chrono::milliseconds(200)));
    client->sendText("hello?");
    client->sendPing("p");
    const auto event = client->nextUntil(
        std::chrono::seconds(10),
        [](const WebSocketTestClient::Event& arrived) {
            EXPECT_NE(arrived.kind, Kind::text) << "a message while logging is off";
            return arrived.kind == Kind::pong;
        },
        false);
    ASSERT_TRUE(event) << "no pong within 10 s";
    ASSERT_EQ(event->kind, Kind::pong) << toString(event->kind);
    EXPECT_EQ(event->data, "p");
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    LogManager::shared().log("alpha", LogType::info, "on again");
    const auto message = client->nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(json::parse(message->data)["message"], "on again");

    // One client says goodbye with a close frame, the other just drops the connection.
    auto dropped = followLog("alpha", master);
    EXPECT_EQ(LogManager::shared().subscriberCount(), subscribers + 2);
    client->sendClose();
    ASSERT_TRUE(client->nextClose());
    dropped.reset();
    EXPECT_TRUE(eventually([&] { return LogManager::shared().subscriberCount() == subscribers; }));
}

TEST_F(LogsSocketTest, AClientThatDoesNotReadIsClosedWith1008) {
    boost::asio::io_context io;
    const auto subscribers = LogManager::shared().subscriberCount();
    const auto ws = openSlowReader(io, "/ws/logs/vm?token=" + master);
    ASSERT_TRUE(eventually([&] { return LogManager::shared().subscriberCount() > subscribers; }));
    // 10 MB of records, far more than the kernel's buffers and the socket's queue hold.
    const int entries = 5000;
    const std::string text(2000, 'l');
    for (int i = 0; i < entries; ++i) LogManager::shared().log("vm", LogType::info, text);
    LogManager::shared().flush();

    // Reading at last: the records queued before the limit, then the close.
    int records = 0;
    boost::beast::flat_buffer buffer;
    boost::beast::error_code error;
    for (error = readWithin(io, *ws, buffer); !error && ++records < entries;
         error = readWithin(io, *ws, buffer)) {
        buffer.consume(buffer.size());
    }
    EXPECT_EQ(error, boost::beast::websocket::error::closed)
        << "awaited the server's close after " << records << " records: " << error.message();
    EXPECT_EQ(ws->reason().code, 1008);
    EXPECT_LT(records, entries);
    EXPECT_TRUE(eventually([&] { return LogManager::shared().subscriberCount() == subscribers; }));
}

}  // namespace
}  // namespace brennix::test
