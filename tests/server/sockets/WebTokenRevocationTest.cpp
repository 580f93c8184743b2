#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "LiveServerFixture.h"
#include "common/GroupUserDefaultManager.h"
#include "core/UserDefaultManager.h"
#include "server/access/SessionManager.h"
#include "server/access/SessionRoutes.h"
#include "server/access/WebTokenRenewal.h"
#include "server/sockets/WebSocketSSHHandler.h"
#include "support/CurlQuery.h"

namespace brennix::test {
namespace {

using Kind = WebSocketTestClient::Kind;

// The live sockets (the SSH terminal's among them) with the session routes and the web token
// guard as the application wires them; "vm" (whose run's own token is "W") has a guest console on
// port 0, and two scoped tokens exist: "T1" (admin over "vm" and "My VM", may manage images) and
// "T2" (over "My VM"), which never fetches a web token. Logging is on, for the log sockets, which
// are opened with the master token or a scoped token's secret itself.
class WebTokenRevocationTest : public LiveServerTest {
protected:
    void SetUp() override {
        LiveServerTest::SetUp();
        ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
        sessions = std::make_unique<SessionManager>(MainQueue::shared(), AccessClock::system());
        console = std::make_unique<GuestConsole>(*vm, context->configs["vm"].serialPorts[0]);
        ASSERT_TRUE(UserDefaultManager::shared().setScopedTokens(scopedTokens()).success);
        startServer([this](ServerHooks& hooks) {
            installSessionRoutes(hooks, *sessions, AccessClock::system());
            installSSHSocket(hooks, {std::chrono::seconds(1), home() / "ssh_known_hosts.json"});
        });
        onMain([this] { guard = guardWebTokens(*sessions, context); });
    }
    void TearDown() override {
        onMain([this] { guard.disconnect(); });
        SSHConnectionWorker::stopAll();
        LiveServerTest::TearDown();
        console.reset();
        sessions.reset();
    }

    static std::vector<ScopedToken> scopedTokens() {
        ScopedToken first;
        first.tokenId = "T1";
        first.secret = "scoped-secret";
        first.label = "remote";
        first.vmNames = {"vm", "My VM"};
        first.scope = ScopedToken::Scope::admin;
        first.extendedPermissions.images = true;
        ScopedToken second;
        second.tokenId = "T2";
        second.secret = "other-secret";
        second.label = "elsewhere";
        second.vmNames = {"My VM"};
        return {first, second};
    }

    // The web token of "vm" that the access fetches.
    std::string webToken(const std::string& credential, std::optional<ScopedToken> scoped = {},
                         std::optional<std::string> session = {}) {
        return context->webTokenGuard.handOut("vm", "W",
                                              WebAccess::of(credential, scoped, session));
    }
    std::string scopedWebToken() {
        return webToken("scoped-secret", UserDefaultManager::shared().scopedTokenForId("T1"));
    }

    // The socket's close, which must come with 1008.
    static void expectClosedAsRevoked(WebSocketTestClient& client) {
        const auto close = client.nextClose();
        ASSERT_TRUE(close);
        EXPECT_EQ(close->kind, Kind::close);
        EXPECT_EQ(close->closeCode, 1008);
    }

    // The page's console is still open: what the guest writes reaches it (after the history a
    // new socket is sent first).
    void expectStillOpen(WebSocketTestClient& page, const std::string& text) {
        console->writes(text);
        const auto message = page.nextUntil(
            std::chrono::seconds(10),
            [&text](const WebSocketTestClient::Event& event) {
                return (event.kind == Kind::text || event.kind == Kind::binary) &&
                       event.data.ends_with(text);
            },
            true);
        ASSERT_TRUE(message) << "the console did not pass on \"" << text << "\" within 10 s";
    }

    // What the console page's configuration call makes of the token: its status and reason.
    std::pair<unsigned, std::string> configAnswer(const std::string& token) {
        const auto answer = get("/api/console-config?port=0&name=vm&token=" + token);
        return {answer.status,
                nlohmann::json::parse(answer.body, nullptr, false).value("reason", "")};
    }

    // "vm" stops and starts again at once: a new run with its own token `runToken`, which takes
    // input and gives a new picture at each capture. The server hears of the change only once
    // the new run is in place, as it may from the application when the end's news comes late.
    std::shared_ptr<FakeLiveMachine> restartVM(const std::string& runToken) {
        auto next = std::make_shared<FakeLiveMachine>(runToken);
        auto pictures = std::make_shared<std::atomic<std::uint8_t>>(0);
        next->setJpegHook([pictures](double, ImageDataCompletion completion) {
            completion(std::vector<std::uint8_t>{0xFF, 0xD8, ++*pictures});
        });
        next->setInjectHook([](const std::string&) {});
        onMain([&] {
            context->machines["vm"].webSessionToken = runToken;
            context->live["vm"] = next;
            context->runsChanged();
        });
        return next;
    }

    // Each client is closed with `code` (1008: access ended; 1000: its run ended, which the
    // reason says) within `limit` of `since`.
    static void expectClosedWithin(const std::vector<WebSocketTestClient*>& clients,
                                   std::chrono::steady_clock::time_point since,
                                   std::chrono::milliseconds limit, const std::string& what,
                                   std::uint16_t code = 1008) {
        for (auto* client : clients) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                since + limit - std::chrono::steady_clock::now());
            const auto close = client->nextClose(std::max(left, std::chrono::milliseconds(1)));
            ASSERT_TRUE(close) << what << ": not closed within " << limit.count() << " ms";
            EXPECT_EQ(close->kind, Kind::close) << what;
            EXPECT_EQ(close->closeCode, code) << what;
            if (code == 1000) {
                EXPECT_EQ(close->closeReason, "The VM stopped.") << what;
            }
        }
    }

    // Lets the work the event bus and the session routes posted run.
    void settle() {
        onMain([] {});
    }

    std::unique_ptr<SessionManager> sessions;
    boost::signals2::scoped_connection guard;
    std::unique_ptr<GuestConsole> console;
};

TEST_F(WebTokenRevocationTest, TakingAScopedTokenBackEndsItsWebTokensAndNoOthers) {
    struct Case {
        const char* what;
        std::function<void(std::vector<ScopedToken>&)> change;
        // Whether the token's own log socket of the machine ends: a log stream needs neither
        // admin scope nor extra permissions.
        bool endsItsLogs;
    };
    const std::vector<Case> cases = {
        {"disabled", [](auto& tokens) { tokens.front().isActive = false; }, true},
        {"given a new secret", [](auto& tokens) { tokens.front().secret = "new-secret"; }, true},
        // Closed as the change is written, not at the next regular look, which does not come:
        // the main queue's clock stands still.
        {"given an expiry that has passed",
         [](auto& tokens) {
             tokens.front().expiresAt = std::chrono::system_clock::now() - std::chrono::hours(1);
         },
         true},
        {"revoked", [](auto& tokens) { tokens.erase(tokens.begin()); }, true},
        {"no longer over the machine", [](auto& tokens) { tokens.front().vmNames = {"My VM"}; },
         true},
        {"made an operator",
         [](auto& tokens) { tokens.front().scope = ScopedToken::Scope::operator_; }, false},
        {"no longer managing images",
         [](auto& tokens) { tokens.front().extendedPermissions.images = false; }, false},
    };
    auto& settings = UserDefaultManager::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string scoped = scopedWebToken();
        const std::string mastered = webToken(master);
        EXPECT_NE(scoped, mastered);
        EXPECT_EQ(scoped.size(), 64u);
        auto page = open("/ws/console/vm/0?token=" + scoped);
        auto input = open("/ws/input/vm?token=" + scoped);
        auto other = open("/ws/console/vm/0?token=" + mastered);
        ASSERT_TRUE(page->connected());
        ASSERT_TRUE(input->connected());
        ASSERT_TRUE(other->connected());
        // Log sockets opened with the token itself, with the other scoped token and with the
        // master token.
        auto logs = followLog("vm", "scoped-secret");
        auto otherTokensLogs = followLog("My VM", "other-secret");
        auto mastersLogs = followLog("vm", master);

        ASSERT_TRUE(settings.modifyScopedTokens(c.change).success);
        expectClosedAsRevoked(*page);
        expectClosedAsRevoked(*input);
        if (c.endsItsLogs) {
            expectClosedAsRevoked(*logs);
        } else {
            expectStillFollowing(*logs, "vm", std::string("still logged after ") + c.what);
        }
        expectStillFollowing(*otherTokensLogs, "My VM", c.what);
        expectStillFollowing(*mastersLogs, "vm", c.what);
        EXPECT_FALSE(open("/ws/console/vm/0?token=" + scoped)->connected());
        // The pages' configuration calls refuse it and say that its access ended (a page
        // reloaded with it says so rather than that the machine stopped).
        for (const std::string call : {"console-config?port=0&", "screen-config?", "ssh-config?"}) {
            const auto refused = get("/api/" + call + "name=vm&token=" + scoped);
            EXPECT_EQ(refused.status, 401u) << call;
            EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("reason", ""),
                      "accessEnded")
                << call << refused.body;
        }
        // The master token's page goes on, and its token still works.
        expectStillOpen(*other, std::string("still here after ") + c.what);
        EXPECT_EQ(configAnswer(mastered).first, 200u);
        // A token that was never handed out is only refused.
        EXPECT_EQ(configAnswer(scoped + "0"), std::make_pair(401u, std::string()));

        ASSERT_TRUE(settings.setScopedTokens(scopedTokens()).success);
        settle();
    }
}

TEST_F(WebTokenRevocationTest, AChangeThatTakesNothingBackKeepsTheWebTokens) {
    const std::string scoped = scopedWebToken();
    // Asked again, the same access gets the same token.
    EXPECT_EQ(scopedWebToken(), scoped);
    auto page = open("/ws/console/vm/0?token=" + scoped);
    ASSERT_TRUE(page->connected());
    auto& settings = UserDefaultManager::shared();
    // Renamed and widened, and another token that never fetched a web token revoked.
    ASSERT_TRUE(settings
                    .modifyScopedTokens([](std::vector<ScopedToken>& tokens) {
                        tokens.front().label = "renamed";
                        tokens.front().vmNames = {"*"};
                        tokens.front().extendedPermissions.networks = true;
                    })
                    .success);
    ASSERT_TRUE(settings.deleteScopedToken("T2").success);
    settle();
    onMain([this] { context->webTokenGuard.sweep(*context); });
    expectStillOpen(*page, "still here");
    EXPECT_TRUE(open("/ws/console/vm/0?token=" + scoped)->connected());
}

TEST_F(WebTokenRevocationTest, SigningOutEndsOnlyThatSessionsPages) {
    std::optional<std::string> first;
    std::optional<std::string> second;
    onMain([&] {
        first = sessions->createSession(master, DashboardSession::TokenType::master, {});
        second = sessions->createSession(master, DashboardSession::TokenType::master, {});
    });
    ASSERT_TRUE(first && second);
    const std::string signedOut = webToken(master, {}, first);
    const std::string stays = webToken(master, {}, second);
    EXPECT_NE(signedOut, stays);
    auto page = open("/ws/console/vm/0?token=" + signedOut);
    auto input = open("/ws/input/vm?token=" + signedOut);
    auto otherBrowser = open("/ws/console/vm/0?token=" + stays);
    ASSERT_TRUE(page->connected());
    ASSERT_TRUE(input->connected());
    ASSERT_TRUE(otherBrowser->connected());

    const std::string signOut = "DELETE /auth/session HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                std::string(SessionManager::kCookieName) + "=" + *first +
                                "\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(parseWireResponse(exchangeBytes(server->boundPort(), signOut).received).status, 200u);

    expectClosedAsRevoked(*page);
    expectClosedAsRevoked(*input);
    EXPECT_EQ(configAnswer(signedOut), std::make_pair(401u, std::string("accessEnded")));
    expectStillOpen(*otherBrowser, "the other browser goes on");
    EXPECT_EQ(configAnswer(stays).first, 200u);
    EXPECT_TRUE(open("/ws/console/vm/0?token=" + stays)->connected());
}

// A credential that signs in and fetches a web token again and again holds a bounded number of
// web tokens: past the bound it forgets its own oldest that ended, while the owner's web token,
// its own newest and the one an open page holds stand.
TEST_F(WebTokenRevocationTest, OneCredentialsWebTokensAreBounded) {
    const std::string owners = webToken(master);
    const auto scoped = UserDefaultManager::shared().scopedTokenForId("T1");
    const auto signIn = [&] {
        std::optional<std::string> session;
        onMain([&] {
            session = sessions->createSession("scoped-secret", DashboardSession::TokenType::scoped,
                                              std::string("T1"));
        });
        return webToken("scoped-secret", scoped, session);
    };
    const std::string held = scopedWebToken();
    auto page = open("/ws/console/vm/0?token=" + held);
    ASSERT_TRUE(page->connected());
    const std::string first = signIn();
    std::string newest;
    for (std::size_t index = 0; index < WebTokenGuard::kGrantsPerCredential + 8; ++index) {
        newest = signIn();
    }
    auto& guard = context->webTokenGuard;
    EXPECT_EQ(guard.check(first, "vm", "W"), WebTokenGuard::Verdict::unknown)
        << "the credential's oldest ended web token is still kept";
    EXPECT_EQ(guard.check(newest, "vm", "W"), WebTokenGuard::Verdict::valid);
    EXPECT_EQ(guard.check(owners, "vm", "W"), WebTokenGuard::Verdict::valid);
    EXPECT_EQ(guard.check(held, "vm", "W"), WebTokenGuard::Verdict::valid);
    expectStillOpen(*page, "the open page goes on");
}

// The group file is edited by hand while the server runs: nothing tells the server, and the
// next look at the accesses ends the master token's pages.
TEST_F(WebTokenRevocationTest, AMasterTokenChangedInTheGroupFileEndsItsWebTokens) {
    const std::string mastered = webToken(master);
    const std::string scoped = scopedWebToken();
    auto page = open("/ws/console/vm/0?token=" + mastered);
    auto other = open("/ws/console/vm/0?token=" + scoped);
    ASSERT_TRUE(page->connected());
    ASSERT_TRUE(other->connected());
    auto logs = followLog("vm", master);
    auto allLogs = followLog("", master);
    auto scopedLogs = followLog("vm", "scoped-secret");

    const auto path = common::GroupUserDefaultManager::shared().path();
    nlohmann::json group;
    std::ifstream(path) >> group;
    group["cliToken"] = "0E5A4E1C-6F0B-4C4B-9C53-3C2D6B1F0A77";
    const auto edited = path.string() + ".edited";
    std::ofstream(edited) << group.dump(2);
    std::filesystem::rename(edited, path);
    onMain([this] { mainQueue.advance(std::chrono::seconds(1)); });

    expectClosedAsRevoked(*page);
    expectClosedAsRevoked(*logs);
    expectClosedAsRevoked(*allLogs);
    EXPECT_EQ(configAnswer(mastered), std::make_pair(401u, std::string("accessEnded")));
    expectStillOpen(*other, "the scoped token's page goes on");
    expectStillFollowing(*scopedLogs, "vm", "the scoped token's log goes on");
}

// The group file is edited by hand, replaced as stores write it or rewritten in place: the
// master token's pages and log sockets close as the file changes, within half a second, with
// no regular look in between (the main queue's clock stands still).
TEST_F(WebTokenRevocationTest, AMasterTokenEditedInTheGroupFileClosesItsSocketsAtOnce) {
    const auto path = common::GroupUserDefaultManager::shared().path();
    struct Case {
        const char* what;
        std::function<void(const std::string& text)> write;
    };
    const std::vector<Case> cases = {
        {"replaced by a rename",
         [&](const std::string& text) {
             const auto edited = path.string() + ".edited";
             std::ofstream(edited) << text;
             std::filesystem::rename(edited, path);
         }},
        {"rewritten in place",
         [&](const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }},
    };
    int edits = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mastered = webToken(master);
        auto page = open("/ws/console/vm/0?token=" + mastered);
        auto input = open("/ws/input/vm?token=" + mastered);
        ASSERT_TRUE(page->connected());
        ASSERT_TRUE(input->connected());
        auto logs = followLog("vm", master);

        nlohmann::json group;
        std::ifstream(path) >> group;
        const std::string replacement =
            "0E5A4E1C-6F0B-4C4B-9C53-3C2D6B1F0A7" + std::to_string(++edits);
        group["cliToken"] = replacement;
        const auto edited = std::chrono::steady_clock::now();
        c.write(group.dump(2));
        expectClosedWithin({page.get(), input.get(), logs.get()}, edited,
                           std::chrono::milliseconds(500), c.what);
        master = replacement;
    }
}

// A page watches "vm"'s screen, types into it, follows its console and opens its SSH terminal
// with a scoped token's link; "vm" stops and starts again at once, and another viewer watches
// the new run. Every channel of the page belongs to the run it opened on and ends with it
// within half a second, closed normally with the reason that the VM stopped: nothing of the
// new run reaches it, nothing typed on it reaches the new run, and neither the run's end nor
// the later revocation of the page's token touches the new run's viewer.
TEST_F(WebTokenRevocationTest, EveryChannelEndsWithItsRunAndReachesNoLaterRun) {
    const std::string scoped = scopedWebToken();
    auto screen = open("/ws/screen/vm?token=" + scoped);
    auto input = open("/ws/input/vm?token=" + scoped);
    auto terminal = open("/ws/console/vm/0?token=" + scoped);
    auto ssh = open("/ws/ssh/vm?token=" + scoped);
    const std::vector<WebSocketTestClient*> page = {screen.get(), input.get(), terminal.get(),
                                                    ssh.get()};
    for (auto* channel : page) ASSERT_TRUE(channel->connected());
    const auto caps = screen->nextOf(Kind::text);
    ASSERT_TRUE(caps);
    ASSERT_EQ(nlohmann::json::parse(caps->data)["type"], "caps");
    expectStillOpen(*terminal, "first run\r\n");

    const auto restarted = std::chrono::steady_clock::now();
    const auto next = restartVM("W-next");
    GuestConsole nextConsole(*next, context->configs["vm"].serialPorts[0]);
    // Keys typed on the old page as the run ends, before it has seen the end.
    const std::string typedOnOld = R"({"type":"keydown","key":"old"})";
    input->sendText(typedOnOld);
    terminal->sendText("old\r");
    // The old screen is shown nothing of the new run on its way to its end.
    const auto screenEnd = screen->nextUntil(
        std::chrono::milliseconds(500),
        [](const WebSocketTestClient::Event& event) {
            EXPECT_NE(event.kind, Kind::binary) << "a picture reached the old page";
            return event.kind == Kind::close;
        },
        false);
    ASSERT_TRUE(screenEnd) << "the old screen did not end with its run within 500 ms";
    EXPECT_EQ(screenEnd->closeCode, 1000);
    EXPECT_EQ(screenEnd->closeReason, "The VM stopped.");
    expectClosedWithin({input.get(), terminal.get(), ssh.get()}, restarted,
                       std::chrono::milliseconds(500), "a channel of the ended run", 1000);

    const std::string viewer =
        context->webTokenGuard.handOut("vm", "W-next", WebAccess::of(master, {}, {}));
    auto current = open("/ws/screen/vm?token=" + viewer);
    auto currentInput = open("/ws/input/vm?token=" + viewer);
    ASSERT_TRUE(current->connected());
    ASSERT_TRUE(currentInput->connected());
    const std::string typedOnCurrent = R"({"type":"keydown","key":"current"})";
    currentInput->sendText(typedOnCurrent);
    ASSERT_TRUE(eventually([&] {
        const auto injected = next->injected();
        return std::find(injected.begin(), injected.end(), typedOnCurrent) != injected.end();
    })) << "the current page's key never reached the new run";
    EXPECT_EQ(next->injected(), std::vector<std::string>{typedOnCurrent});
    EXPECT_EQ(nextConsole.reads(4, std::chrono::milliseconds(200)), "")
        << "the old console's keys reached the new run";
    ASSERT_TRUE(current->nextOf(Kind::binary)) << "the current viewer got no picture";

    ASSERT_TRUE(UserDefaultManager::shared()
                    .modifyScopedTokens(
                        [](std::vector<ScopedToken>& tokens) { tokens.erase(tokens.begin()); })
                    .success);
    settle();
    // The current viewer, on the master token, goes on.
    ASSERT_TRUE(current->nextOf(Kind::binary)) << "the current viewer's pictures stopped";
    EXPECT_EQ(next->injected(), std::vector<std::string>{typedOnCurrent});
}

// A link to a machine that does not exist says so to a caller who holds a live web token, and
// to nobody else.
TEST_F(WebTokenRevocationTest, AnUnknownMachineIsNamedOnlyToAHolderOfAccess) {
    const std::string mastered = webToken(master);
    const auto unknown = get("/api/console-config?port=0&name=nowhere&token=" + mastered);
    EXPECT_EQ(unknown.status, 401u);
    EXPECT_EQ(nlohmann::json::parse(unknown.body).value("reason", ""), "noSuchMachine");
    const auto stranger = get("/api/console-config?port=0&name=nowhere&token=guess");
    EXPECT_EQ(stranger.status, 401u);
    EXPECT_FALSE(nlohmann::json::parse(stranger.body).contains("reason")) << stranger.body;
    // A machine that exists but does not run is not named so.
    const auto idle = get("/api/console-config?port=0&name=idle&token=" + mastered);
    EXPECT_FALSE(nlohmann::json::parse(idle.body).contains("reason")) << idle.body;
}

// A page's access that may not see a machine learns nothing of it: the five endpoints of a page
// answer it the same for a machine that does not exist as for one that exists outside its
// scope. An access over the name (the master token's) is still told.
TEST_F(WebTokenRevocationTest, ExistenceIsToldOnlyToAnAccessThatMaySeeTheMachine) {
    const std::string scoped = scopedWebToken();
    const std::string mastered = webToken(master);
    const std::vector<std::string> endpoints{"/api/console-config?port=0&", "/api/screen-config?",
                                             "/api/ssh-config?", "/vm/screenshot?",
                                             "/vm/screen/register?"};
    for (const auto& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        const auto ask = [&](const std::string& name, const std::string& token) {
            return get(endpoint + curlFormQuery({{"name", name}, {"token", token}}));
        };
        const auto absent = ask("nowhere", scoped);
        const auto outside = ask("idle", scoped);
        EXPECT_EQ(absent.status, 401u);
        EXPECT_EQ(std::make_pair(absent.status, absent.body),
                  std::make_pair(outside.status, outside.body));
        EXPECT_FALSE(nlohmann::json::parse(absent.body).contains("reason")) << absent.body;
        const auto told = ask("nowhere", mastered);
        EXPECT_EQ(told.status, 401u);
        EXPECT_EQ(nlohmann::json::parse(told.body).value("reason", ""), "noSuchMachine")
            << told.body;
    }
}

}  // namespace
}  // namespace brennix::test
