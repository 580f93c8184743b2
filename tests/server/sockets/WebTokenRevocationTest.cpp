#include <gtest/gtest.h>

#include "LiveServerFixture.h"
#include "core/UserDefaultManager.h"
#include "server/access/SessionManager.h"
#include "server/access/SessionRoutes.h"
#include "server/access/WebTokenRenewal.h"

namespace brennix::test {
namespace {

using Kind = WebSocketTestClient::Kind;

// The live sockets with the session routes and the web token guard as the application wires
// them; "vm" has a guest console on port 0 and one scoped token "T1" exists.
class WebTokenRevocationTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        sessions = std::make_unique<SessionManager>(MainQueue::shared(), AccessClock::system());
        console = std::make_unique<GuestConsole>(*vm, context->configs["vm"].serialPorts[0]);
        ASSERT_TRUE(UserDefaultManager::shared().setScopedTokens({scopedToken()}).success);
        startServer([this](ServerHooks& hooks) {
            installSessionRoutes(hooks, *sessions, AccessClock::system());
        });
        onMain([this] { guard = guardWebTokens(*sessions, context); });
    }
    void TearDown() override {
        onMain([this] { guard.disconnect(); });
        LiveServerTest::TearDown();
        console.reset();
        sessions.reset();
    }

    static ScopedToken scopedToken() {
        ScopedToken token;
        token.tokenId = "T1";
        token.secret = "scoped-secret";
        token.label = "remote";
        token.vmNames = {"vm"};
        return token;
    }

    // The machine's web token of this moment.
    std::string tokenOf(const std::string& name) {
        std::string token;
        onMain([&] { token = context->machines[name].webSessionToken; });
        return token;
    }

    // The socket's close, which must come with 1008.
    static void expectClosedAsRevoked(WebSocketTestClient& client) {
        const auto close = client.nextClose();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->kind, Kind::close);
        EXPECT_EQ(close->closeCode, 1008);
    }

    // Whether a console socket of "vm" with `token` is accepted.
    bool consoleOpensWith(const std::string& token) {
        return open("/ws/console/vm/0?token=" + token)->connected();
    }

    // Lets the work the event bus and the session routes posted run.
    void settle() {
        onMain([] {});
    }

    std::unique_ptr<SessionManager> sessions;
    boost::signals2::scoped_connection guard;
    std::unique_ptr<GuestConsole> console;
};

TEST_F(WebTokenRevocationTest, TakingAScopedTokenBackEndsTheWebTokenAndItsSockets) {
    struct Case {
        const char* what;
        std::function<common::Outcome()> change;
    };
    auto& settings = UserDefaultManager::shared();
    const std::vector<Case> cases = {
        {"disabled",
         [&] {
             return settings.modifyScopedTokens(
                 [](std::vector<ScopedToken>& tokens) { tokens.front().isActive = false; });
         }},
        {"given a new secret",
         [&] {
             return settings.modifyScopedTokens(
                 [](std::vector<ScopedToken>& tokens) { tokens.front().secret = "other"; });
         }},
        {"revoked", [&] { return settings.deleteScopedToken("T1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The token as a browser page holds it, and a page open with it.
        const std::string webToken = tokenOf("vm");
        auto page = open("/ws/console/vm/0?token=" + webToken);
        ASSERT_TRUE(page->connected());
        auto input = open("/ws/input/vm?token=" + webToken);
        ASSERT_TRUE(input->connected());

        ASSERT_TRUE(c.change().success);
        expectClosedAsRevoked(*page);
        expectClosedAsRevoked(*input);
        EXPECT_FALSE(consoleOpensWith(webToken));
        // The pages' configuration calls refuse it, and say that its access ended (a page
        // reloaded with it says so rather than that the machine stopped).
        for (const std::string call : {"console-config?port=0&", "screen-config?", "ssh-config?"}) {
            const auto refused = get("/api/" + call + "name=vm&token=" + webToken);
            EXPECT_EQ(refused.status, 401u) << call;
            EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("reason", ""),
                      "accessEnded")
                << call << refused.body;
        }
        // A token that was never handed out is only refused.
        const auto unknown = get("/api/console-config?name=vm&port=0&token=" + webToken + "0");
        EXPECT_EQ(unknown.status, 401u);
        EXPECT_FALSE(nlohmann::json::parse(unknown.body).contains("reason")) << unknown.body;

        // The machine has a new token that works.
        const std::string renewed = tokenOf("vm");
        EXPECT_NE(renewed, webToken);
        EXPECT_TRUE(consoleOpensWith(renewed));
        // The token as it was, for the next case.
        ASSERT_TRUE(settings.setScopedTokens({scopedToken()}).success);
        settle();
    }
}

TEST_F(WebTokenRevocationTest, AChangeThatTakesNothingBackKeepsTheWebToken) {
    auto page = open("/ws/console/vm/0?token=W");
    ASSERT_TRUE(page->connected());
    ASSERT_TRUE(UserDefaultManager::shared()
                    .modifyScopedTokens([](std::vector<ScopedToken>& tokens) {
                        tokens.front().label = "renamed";
                        tokens.front().vmNames = {"vm", "My VM"};
                    })
                    .success);
    settle();
    EXPECT_TRUE(consoleOpensWith("W"));
    console->writes("still here");
    const auto message = page->nextMessage();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, "still here");
}

TEST_F(WebTokenRevocationTest, SigningOutClosesThePagesOpenedThroughTheSession) {
    std::optional<std::string> id;
    onMain([&] { id = sessions->createSession(master, DashboardSession::TokenType::master, {}); });
    ASSERT_TRUE(id);
    const std::vector<std::pair<std::string, std::string>> cookie = {
        {"Cookie", std::string(SessionManager::kCookieName) + "=" + *id}};
    // The dashboard was handed "vm"'s token; "My VM"'s page was opened with a token from
    // elsewhere but in the signed-in browser; a page without the cookie uses "My VM" too.
    onMain([&] { context->webTokenGuard.noteTokenHandedOut(*id, "vm"); });
    auto page = open("/ws/console/vm/0?token=W", cookie);
    auto input = open("/ws/input/My%20VM?token=W2", cookie);
    auto elsewhere = open("/ws/input/My%20VM?token=W2");
    ASSERT_TRUE(page->connected());
    ASSERT_TRUE(input->connected());
    ASSERT_TRUE(elsewhere->connected());

    const std::string signOut = "DELETE /auth/session HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                std::string(SessionManager::kCookieName) + "=" + *id +
                                "\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(parseWireResponse(exchangeBytes(server->boundPort(), signOut).received).status, 200u);

    expectClosedAsRevoked(*page);
    expectClosedAsRevoked(*input);
    EXPECT_FALSE(consoleOpensWith("W"));
    EXPECT_TRUE(consoleOpensWith(tokenOf("vm")));
    // "My VM"'s token was not handed to the session: other pages with it go on.
    EXPECT_EQ(tokenOf("My VM"), "W2");
    const auto ping = elsewhere->next();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, Kind::ping);
}

}  // namespace
}  // namespace brennix::test
