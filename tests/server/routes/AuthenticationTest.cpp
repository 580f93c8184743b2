/*
 * Checks which credentials the server admits, for which paths and machines, what a refusal says
 * and what is written to the token store. The fixture's authenticate() calls the authentication
 * hook directly on a fake connection, while send and sendWith take a request on to a recorded
 * route. Both work on the shared settings managers, so stored tokens and the master token are
 * state that a test changes and the next request sees. Writes to the store may still be pending,
 * so tests flush before they read the file or count its writes.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "RouteTestSupport.h"
#include "common/AtomicFile.h"
#include "common/GroupUserDefaultManager.h"
#include "core/UserDefaultManager.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "support/BoundedWait.h"
#include "support/TestFiles.h"

namespace brennix::test {
namespace {

using Scope = ScopedToken::Scope;

// These bodies are compared character by character, so the order of the members and the spacing
// count. The 401 texts carry no "error" member; the 403 texts carry "token_scope" there.
constexpr std::string_view kUnauthorized =
    R"({"result":"error","message":"Unauthorized: Invalid or missing X-Auth-Token."})";
constexpr std::string_view kDisabled = R"({"result":"error","message":"Token is disabled."})";
constexpr std::string_view kExpired = R"({"result":"error","message":"Token has expired."})";
constexpr std::string_view kMasterOnly =
    R"({"result":"error","error":"token_scope","message":"This endpoint requires the master token."})";
constexpr std::string_view kOperatorLimit =
    R"({"result":"error","error":"token_scope","message":"Operator tokens cannot edit VM configuration."})";
// The text ends with the token's own machine list, so it fits only tokens scoped to vm1 alone; a
// token for a and b is told "a, b".
constexpr std::string_view kScopedToVM1 =
    R"({"result":"error","error":"token_scope","message":"This token is scoped to: vm1"})";

// What one direct call to the hook left behind: the credential it returned, the responses it wrote
// to the connection and the scoped token it set on the handler.
struct Outcome {
    std::optional<std::string> credential;
    std::vector<HTTPResponse> responses;
    ScopedTokenRef active;

    // Both halves are needed: a credential returned together with a written refusal would not
    // count as admitted.
    bool admitted() const { return credential && responses.empty(); }
};

// The fixture tokens of the scope tables, stored once per test; each one's secret is
// "secret-" followed by its name.
class AuthenticationTest : public RouteTestEnvironment {
protected:
    void SetUp() override {
        RouteTestEnvironment::SetUp();
        // The offset counts from the fixture's fixed now, not from the wall clock: -1 second is
        // just expired and 0 expires at this very moment.
        auto expiring = [this](std::string id, bool active, std::chrono::seconds offset) {
            auto token = makeToken(id, {"*"});
            token.isActive = active;
            token.expiresAt = now + offset;
            return token;
        };
        auto disabled = makeToken("Dis", {"*"});
        disabled.isActive = false;
        // The names tell the scope: Op or Ad for the role, then the machines, then an extra
        // permission. The last argument of makeToken holds the permission flags, with the third
        // set for images and the first for templates.
        storeTokens({
            makeToken("Op(vm1)", {"vm1"}),
            makeToken("Op(a,b)", {"a", "b"}),
            makeToken("Op(*)", {"*"}),
            makeToken("Ad(vm1)", {"vm1"}, Scope::admin),
            makeToken("Ad(*)", {"*"}, Scope::admin),
            makeToken("Ad(*;images)", {"*"}, Scope::admin, {false, false, true}),
            makeToken("Ad(*;templates)", {"*"}, Scope::admin, {true, false, false}),
            makeToken("Quote", {"x\"y"}),
            disabled,
            expiring("Exp", true, std::chrono::seconds(-1)),
            expiring("DisExp", false, std::chrono::seconds(-1)),
            expiring("Now", true, std::chrono::seconds(0)),
        });
    }

    // "M" stands for the master token, a fixture name for its token's secret, anything else
    // for itself; none sends no header.
    std::optional<std::string> credentialFor(const std::optional<std::string>& who) const {
        // No header and an empty header stay different cases: none returns nothing here, while ""
        // falls through to the end and is sent as an empty value.
        if (!who) return std::nullopt;
        if (*who == "M") return master;
        // Looks in the store on every call, so a token whose secret was changed during a test is
        // found with its present secret.
        for (const auto& token : UserDefaultManager::shared().scopedTokens()) {
            if (token.tokenId == *who) return token.secret;
        }
        return *who;
    }

    Outcome authenticate(const std::optional<std::string>& who, const std::string& uri,
                         const std::optional<std::string>& cookie = std::nullopt) {
        // A new handler and connection for each call, so neither a response nor an active token
        // can carry over from an earlier case.
        auto handler = std::make_shared<RequestHandler>(hooks);
        auto fake = std::make_shared<FakeConnection>(clientAddress);
        ConnectionRef connectionRef = fake;
        HTTPRequestHead head;
        head.method = "GET";
        head.uri = uri;
        // Written in lower case here and as X-Auth-Token in other tests; header names have to
        // match in either case.
        if (auto credential = credentialFor(who))
            head.headers.push_back({"x-auth-token", *credential});
        if (cookie) head.headers.push_back({"Cookie", *cookie});
        ServerHooks::AuthenticationRequest request{head, uri, clientAddress, master, connectionRef};
        Outcome outcome;
        outcome.credential = hooks->authenticate(*handler, request);
        outcome.responses = fake->responses();
        // Read after the hook has run, since the hook is what sets it on the handler.
        outcome.active = handler->activeScopedToken;
        return outcome;
    }

    std::string storedBytes() const {
        // Reads the file, not the settings in memory, so flush first. A file that cannot be read
        // gives the same empty text as an empty one.
        return test::fileText(UserDefaultManager::shared().path()).value_or("");
    }
};

// One row of the table below. The body is compared only for refusals, so admitted rows leave it
// empty.
struct ScopeCase {
    std::optional<std::string> who;
    std::string uri;
    unsigned status;  // 0: admitted
    std::string_view body;
};

TEST_F(AuthenticationTest, CredentialsScopesAndPermissionsFollowTheRules) {
    // Rows worth knowing: DisExp is told "expired", so expiry outranks being disabled. Now is
    // admitted, so a token still counts at the exact second it expires. The name "a,b" is one
    // machine and not two, so Op(a,b) is refused it. Creating a machine needs an admin token for
    // all machines, hence Ad(*) passes and Ad(vm1) does not. "/api/tokensX" is refused like
    // "/api/tokens", so the match is by prefix. A template parameter calls for the templates
    // permission even when it is empty.
    const std::vector<ScopeCase> cases{
        {std::nullopt, "/vm/list", 401, kUnauthorized},
        {"", "/vm/list", 401, kUnauthorized},
        {"unknown-secret", "/vm/list", 401, kUnauthorized},
        {"Dis", "/vm/list", 401, kDisabled},
        {"DisExp", "/vm/list", 401, kExpired},
        {"Exp", "/vm/list", 401, kExpired},
        {"Now", "/vm/start?name=vm1", 0, {}},
        {"M", "/settings/servermode", 0, {}},
        {"M", "/vm/disk/add?template=T", 0, {}},
        {"Op(vm1)", "/vm/start?name=vm1", 0, {}},
        {"Op(vm1)", "/vm/start?name=vm2", 403, kScopedToVM1},
        {"Op(vm1)", "/vm/start", 403, kScopedToVM1},
        {"Op(a,b)", "/vm/start?name=a,b", 403,
         R"({"result":"error","error":"token_scope","message":"This token is scoped to: a, b"})"},
        {"Op(a,b)", "/vm/start?name=b", 0, {}},
        {"Op(vm1)", "/vm/disk/add?name=vm1", 403, kOperatorLimit},
        {"Op(vm1)", "/vm/list", 0, {}},
        {"Op(vm1)", "/vm/all", 0, {}},
        {"Op(vm1)", "/api/token-info", 0, {}},
        {"Op(vm1)", "/network/list", 0, {}},
        {"Op(vm1)", "/vm/images", 0, {}},
        {"Op(vm1)", "/vm/images?x=1", 0, {}},
        {"Op(vm1)", "/auth/totp/recovery/count", 0, {}},
        {"Op(vm1)", "/vm/webtoken?name=vm2", 403, kScopedToVM1},
        {"Op(vm1)", "/vm/webtoken?name=vm1", 0, {}},
        {"Op(vm1)", "/vm/images/upload?name=vm1", 403, kMasterOnly},
        {"Ad(*;images)", "/vm/images/upload?name=vm1", 0, {}},
        {"Ad(*;images)", "/vm/images/delete?q=x", 0, {}},
        {"Ad(*;images)", "/vm/quick-create", 0, {}},
        {"Ad(*;images)", "/vm/template/list", 403, kMasterOnly},
        {"Ad(*;images)", "/network/add", 403, kMasterOnly},
        {"Ad(*)", "/vm/advanced-create", 0, {}},
        {"Ad(vm1)", "/vm/quick-create", 403, kMasterOnly},
        {"Ad(vm1)", "/network/add", 403, kMasterOnly},
        {"Ad(vm1)", "/vm/disk/add?name=vm1", 0, {}},
        {"Op(vm1)", "/api/tokens", 403, kMasterOnly},
        {"Ad(*)", "/api/tokensX", 403, kMasterOnly},
        {"Ad(*;templates)", "/settings/servermode", 403, kMasterOnly},
        {"Ad(vm1)", "/vm/disk/add?name=vm1&template=T", 403, kMasterOnly},
        {"Op(vm1)", "/vm/cd/list?name=vm1&template=", 403, kMasterOnly},
        {"Ad(*)", "/vm/patch?template=T", 403, kMasterOnly},
        {"Ad(*;templates)", "/vm/patch?template=T", 0, {}},
        {"Ad(*;templates)", "/vm/snapshot/createtemplate?name=vm1&snapshot=s&template=T", 0, {}},
        {"Ad(*;templates)", "/vm/template/create?name=vm1&template=T", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who.value_or("(no header)") + " " + c.uri);
        auto outcome = authenticate(c.who, c.uri);
        if (c.status == 0) {
            EXPECT_TRUE(outcome.admitted());
            continue;
        }
        // A refusal is one response and nothing else: no credential returned and, as checked last,
        // no active token left on the handler for later code to rely on.
        EXPECT_FALSE(outcome.credential);
        ASSERT_EQ(outcome.responses.size(), 1u);
        EXPECT_EQ(outcome.responses[0].status, c.status);
        EXPECT_EQ(outcome.responses[0].header("Content-Type"), "application/json");
        EXPECT_EQ(outcome.responses[0].body, c.body);
        EXPECT_FALSE(outcome.active);
    }
}

// Op(*) and Ad(*) both reach every machine, so a different answer for the same path can come only
// from the role.
TEST_F(AuthenticationTest, OperatorTokensAreRefusedEveryConfigurationChange) {
    const std::vector<std::string> prefixes{
        "/vm/delete",
        "/vm/clone",
        "/vm/rename",
        "/vm/balloon/set",
        "/vm/display/set",
        "/vm/snapshot/create",
        "/vm/snapshot/restore",
        "/vm/snapshot/delete",
        "/vm/snapshot/update",
        "/vm/disk/add",
        "/vm/disk/remove",
        "/vm/disk/update",
        "/vm/disk/resize",
        "/vm/network/add",
        "/vm/network/remove",
        "/vm/network/update",
        "/vm/network/pf/add",
        "/vm/network/pf/remove",
        "/vm/serial/add",
        "/vm/serial/remove",
        "/vm/serial/update",
        "/vm/linkedclone/create",
        "/vm/patch",
        "/vm/disk/relocate-recovery",
        "/vm/cd/add",
        "/vm/cd/remove",
        "/vm/cd/update",
        "/vm/nbd/add",
        "/vm/nbd/remove",
        "/vm/nbd/update",
        "/vm/usb/attach",
        "/vm/usb/detach",
        "/vm/checkpoint/create",
        "/vm/checkpoint/restore",
        "/vm/checkpoint/delete",
        "/vm/checkpoint/update",
        "/vm/logs/clear",
    };
    // Catches a path dropped from the list by accident; a new configuration path needs both its
    // line above and a higher number here.
    ASSERT_EQ(prefixes.size(), 37u);
    for (const auto& prefix : prefixes) {
        SCOPED_TRACE(prefix);
        const std::string uri = prefix + "?name=vm1";
        // Takes the whole URI with its query, in the same form as the hook receives it below.
        EXPECT_TRUE(RequestHandler::isConfigEditPath(uri));
        auto refused = authenticate("Op(*)", uri);
        ASSERT_EQ(refused.responses.size(), 1u);
        EXPECT_EQ(refused.responses[0].status, 403u);
        EXPECT_EQ(refused.responses[0].body, kOperatorLimit);
        EXPECT_TRUE(authenticate("Ad(*)", uri).admitted());
    }
    // What operators may still do to their machines.
    for (const std::string uri : {"/vm/start?name=vm1", "/vm/snapshot/list?name=vm1",
                                  "/vm/checkpoint/list?name=vm1", "/vm/logs?name=vm1"}) {
        SCOPED_TRACE(uri);
        // These lie close to refused paths: "/vm/logs" is open while "/vm/logs/clear" is not, and
        // listing snapshots is open while creating them is not. A rule that matched too short a
        // prefix would fail here.
        EXPECT_TRUE(authenticate("Op(*)", uri).admitted());
    }
}

TEST_F(AuthenticationTest, MachineNamesAreWrittenAsJSONText) {
    // The token's machine is x"y. Put into the body without escaping, its quote would end the JSON
    // string early and the body would no longer parse.
    auto outcome = authenticate("Quote", "/vm/start?name=z");
    ASSERT_EQ(outcome.responses.size(), 1u);
    EXPECT_EQ(outcome.responses[0].status, 403u);
    auto body = nlohmann::json::parse(outcome.responses[0].body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << outcome.responses[0].body;
    EXPECT_EQ(body["message"], "This token is scoped to: x\"y");
    // %22 is the quote in percent encoding, so the name has to be decoded before it is compared
    // with the token's machines.
    EXPECT_TRUE(authenticate("Quote", "/vm/start?name=x%22y").admitted());
}

TEST_F(AuthenticationTest, MasterTokenIsAdmittedWithoutRecordingAnything) {
    // Settles the writes left over from SetUp; one that landed after the first reading would look
    // like a change made by the request.
    UserDefaultManager::shared().flush();
    const std::string before = storedBytes();
    auto outcome = authenticate("M", "/settings/servermode");
    EXPECT_TRUE(outcome.admitted());
    EXPECT_EQ(outcome.credential, master);
    // The master token is no stored token, so the handler gets no active one and there is no last
    // use to record.
    EXPECT_FALSE(outcome.active);
    UserDefaultManager::shared().flush();
    EXPECT_EQ(storedBytes(), before);
}

TEST_F(AuthenticationTest, RefusedRequestsWriteNothingToTheTokenStore) {
    UserDefaultManager::shared().flush();
    const std::string before = storedBytes();
    // Covers the different points of refusal. Apart from the first, these credentials match a
    // stored token, so a use recorded before the checks were finished would show up as changed
    // bytes.
    const std::vector<std::pair<std::string, std::string>> refusals{
        {"nobody", "/vm/list"},
        {"Dis", "/vm/list"},
        {"Exp", "/vm/start?name=vm1"},
        {"Op(vm1)", "/api/tokens"},
        {"Op(vm1)", "/vm/start?name=vm2"},
        {"Op(vm1)", "/vm/disk/add?name=vm1"},
        {"Op(vm1)", "/vm/start?name=vm1&template=T"},
    };
    for (const auto& [who, uri] : refusals) {
        SCOPED_TRACE(who + " " + uri);
        EXPECT_FALSE(authenticate(who, uri).credential);
    }
    UserDefaultManager::shared().flush();
    EXPECT_EQ(storedBytes(), before);
}

// Counts the renames onto settings.json (each store write is one) in the configuration folder.
class SettingsWriteCounter {
public:
    explicit SettingsWriteCounter(const std::filesystem::path& file) : name_(file.filename()) {
        // Without blocking, read returns at once when no event is left, which is how count() knows
        // that it is done.
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // Watches the folder and not the file: a rename puts a new file under the name, and a
        // watch on the old file would miss it. Events from before this line are not seen, so
        // create the counter ahead of the write to be counted.
        inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~SettingsWriteCounter() { ::close(fd_); }

    // Takes in the events that have arrived since the last call and returns the total since
    // construction, not the number of new ones.
    int count() {
        // Aligned for inotify_event because the bytes are read through a pointer to that type.
        alignas(inotify_event) char buffer[8192];
        while (true) {
            const auto length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0) break;
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // The folder reports other files too, such as a temporary one before its rename,
                // so only events that carry the wanted name count.
                if (event->len > 0 && name_ == event->name) ++writes_;
                // Events differ in length: a fixed head of 16 bytes, then len bytes of padded
                // name. For "settings.json", 13 characters and a null byte are padded to 16, so
                // the next event starts 32 bytes on.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return writes_;
    }

private:
    std::string name_;
    int fd_ = -1;
    int writes_ = 0;
};

TEST_F(AuthenticationTest, AnAdmittedScopedTokenIsRecordedOnce) {
    // Comes before the counter is made, so that storing the fixture tokens is not counted as well.
    UserDefaultManager::shared().flush();
    SettingsWriteCounter writes(UserDefaultManager::shared().path());

    auto outcome = authenticate("Op(vm1)", "/vm/start?name=vm1");
    ASSERT_TRUE(outcome.admitted());
    ASSERT_TRUE(outcome.active);
    EXPECT_EQ(outcome.active->tokenId, "Op(vm1)");
    // The copy is the token as read, before its use was recorded.
    EXPECT_FALSE(outcome.active->lastUsedAt);

    // The use may be recorded in memory first; without this the count could be taken before the
    // write has reached the disk.
    UserDefaultManager::shared().flush();
    EXPECT_EQ(writes.count(), 1);
    auto stored = UserDefaultManager::shared().scopedTokenForId("Op(vm1)");
    ASSERT_TRUE(stored);
    // Stamped by the access clock, which decided the token's expiry too.
    EXPECT_EQ(stored->lastUsedAt, now);
    EXPECT_EQ(stored->lastUsedFromIP, clientAddress);
}

TEST_F(AuthenticationTest, AValidSessionCookieWinsOverTheHeader) {
    // The fake session table is keyed by the whole cookie text and gives the secret the session
    // stands for.
    sessions["bx_session=S1"] = "secret-Op(vm1)";
    // The header alone would be refused, so being admitted proves that the cookie was taken first.
    auto outcome = authenticate("wrong-secret", "/vm/start?name=vm1", "bx_session=S1");
    ASSERT_TRUE(outcome.admitted());
    EXPECT_EQ(outcome.credential, "secret-Op(vm1)");
    ASSERT_TRUE(outcome.active);
    EXPECT_EQ(outcome.active->tokenId, "Op(vm1)");

    // An unknown or expired session is ignored: the header counts.
    auto master = authenticate("M", "/settings/servermode", "bx_session=gone");
    EXPECT_TRUE(master.admitted());
    EXPECT_FALSE(master.active);
}

TEST_F(AuthenticationTest, DashboardSessionsAuthenticateThroughTheSessionManager) {
    ManualAccessClock clock(now);
    SessionManager sessionManager(mainQueue, clock);
    // Replaces the fixture's fake session table with the real session manager for this test. One
    // clock serves both authentication and sessions, so moving it ages them together.
    installAuthentication(*hooks, makeAuthenticationServices(clock, sessionManager, [this] { return context->items(); }));
    recordRoute("/vm/start");
    auto id = sessionManager.createSession("secret-Op(vm1)", DashboardSession::TokenType::scoped,
                                           "Op(vm1)");
    ASSERT_TRUE(id);
    // The session stands behind another cookie and under a lower-case header name, so it has to be
    // picked out of the list.
    const std::vector<HTTPHeader> headers{{"X-Auth-Token", "wrong"},
                                          {"cookie", "theme=dark; bx_session=" + *id}};

    auto responses = send("GET", "/vm/start?name=vm1", headers);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200u);
    ASSERT_EQ(routed.size(), 1u);
    ASSERT_TRUE(routed[0].second.activeScopedToken);
    EXPECT_EQ(routed[0].second.activeScopedToken->tokenId, "Op(vm1)");

    // Past its seven days the session is gone and the header counts again.
    clock.advance(SessionManager::kSessionLifetime + std::chrono::seconds(1));
    responses = send("GET", "/vm/start?name=vm1", headers);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 401u);
    responses = send("GET", "/vm/start?name=vm1",
                     {{"X-Auth-Token", master}, {"Cookie", "bx_session=" + *id}});
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200u);
    // Still two after three requests: the one answered with 401 never reached the route.
    ASSERT_EQ(routed.size(), 2u);
    EXPECT_TRUE(routed[1].second.isMaster);
}

TEST_F(AuthenticationTest, AdmittedRequestsReachTheirRouteWithTheirToken) {
    recordRoute("/vm/start");
    auto responses = sendWith(*credentialFor("Op(vm1)"), "/vm/start?name=vm1");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200u);
    ASSERT_EQ(routed.size(), 1u);
    // The route sees who is asking through this request: the token, its secret and whether it is
    // the master token.
    const RouteRequest& request = routed[0].second;
    EXPECT_FALSE(request.isMaster);
    ASSERT_TRUE(request.activeScopedToken);
    EXPECT_EQ(request.activeScopedToken->tokenId, "Op(vm1)");
    EXPECT_EQ(*request.credential, "secret-Op(vm1)");

    // Cleared so that index 0 below means the next request and not the one already checked.
    routed.clear();
    responses = sendWith(master, "/vm/start?name=anything");
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_TRUE(routed[0].second.isMaster);
    EXPECT_FALSE(routed[0].second.activeScopedToken);

    routed.clear();
    responses = sendWith(std::nullopt, "/vm/start?name=vm1");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 401u);
    EXPECT_TRUE(routed.empty());
}

// A new master token counts from the very next request, and the old one no longer does.
TEST_F(AuthenticationTest, ANewMasterTokenCountsFromTheNextRequest) {
    recordRoute("/vm/start");
    const std::string old = master;
    // The second round goes back to the first token, so a token that was replaced must also work
    // again once it is set anew.
    for (const std::string& next : {std::string("first new master"), old}) {
        // Shows that the present token works before the change, so the 401 after it can only come
        // from the change.
        ASSERT_EQ(sendWith(master, "/vm/start?name=vm1").front().status, 200u);
        ASSERT_TRUE(common::GroupUserDefaultManager::shared().setCliToken(next).success);
        SCOPED_TRACE(next);
        EXPECT_EQ(sendWith(master, "/vm/start?name=vm1").front().status, 401u);
        // Drops the entry left by the request before the change; the size of 1 below then belongs
        // to the new token.
        routed.clear();
        EXPECT_EQ(sendWith(next, "/vm/start?name=vm1").front().status, 200u);
        ASSERT_EQ(routed.size(), 1u);
        EXPECT_TRUE(routed[0].second.isMaster);
        // The next round starts from this token, and its first check needs the member to hold the
        // one in force.
        master = next;
    }
}

// An empty or short master token written into the group file while the server runs admits no
// request, with or without a header: it is replaced by a new token, which admits from then on.
TEST_F(AuthenticationTest, AnEmptyOrShortMasterTokenAdmitsNobody) {
    recordRoute("/vm/start");
    // Written by hand into the group file (the setter refuses them all); sixteen blanks are
    // long enough but lose themselves in the trimmed header.
    for (const std::string& written : {std::string(), std::string("short"), std::string(16, ' ')}) {
        SCOPED_TRACE("\"" + written + "\"");
        ASSERT_TRUE(
            common::GroupUserDefaultManager::shared().setString("cliToken", written).success);
        // Tried without a header and with the written text itself: a plain comparison of equal
        // texts would admit the second, even for an empty token.
        for (const auto& credential :
             {std::optional<std::string>(), std::optional<std::string>(written)}) {
            const auto refused = sendWith(credential, "/vm/start?name=vm1");
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused.front().status, 401u) << credential.value_or("(no header)");
            EXPECT_EQ(refused.front().body, kUnauthorized);
        }
        EXPECT_TRUE(routed.empty());
        // Asks for the token now in force, which has to be the replacement and no longer the text
        // written above.
        const std::string renewed = common::GroupUserDefaultManager::shared().cliToken();
        EXPECT_GE(renewed.size(), 16u);
        EXPECT_EQ(sendWith(renewed, "/vm/start?name=vm1").front().status, 200u);
        // The next value is checked against an empty list, so the admitted request must not stay
        // in it.
        routed.clear();
    }
}

TEST_F(AuthenticationTest, UseRecordsDoNotUndoConcurrentTokenChanges) {
    // Each token meets a different change: X is used and switched off, Y is deleted and Z gets a
    // new secret. Recording a use of X from an outdated copy of the list would undo one of them.
    storeTokens({makeToken("X", {"*"}), makeToken("Y", {"*"}), makeToken("Z", {"*"})});
    auto& settings = UserDefaultManager::shared();
    std::atomic<bool> go{false};
    std::atomic<int> uses{0};
    std::atomic<bool> changed{false};
    // A deque grows at its end without moving the elements it already holds, so running threads
    // stay where they are.
    std::deque<test::BoundedThread> loops;
    for (int thread = 0; thread < 4; ++thread) {
        loops.emplace_back("a thread using token X", [&] {
            while (!go) std::this_thread::yield();
            // Runs 200 uses at least and goes on until the changes are done. If they finish after
            // 50 uses the loop still reaches 200; if they take 900, it carries on past those. Once
            // X is switched off the uses are refused, which is fine since their outcome is not
            // checked.
            for (int use = 0; use < 200 || !changed; ++use) {
                authenticate("X", "/vm/start?name=vm1");
                ++uses;
            }
        });
    }
    go = true;
    // The changes come while the uses go on: after the first of them, before the last.
    EXPECT_TRUE(holdsWithin([&] { return uses > 0; }, "the first uses of the token"));
    // The results are kept and asserted only after the join, because leaving the test here would
    // strand threads that still wait for changed and use these locals.
    const bool deactivated = settings
                                 .modifyScopedTokens([](std::vector<ScopedToken>& tokens) {
                                     for (auto& token : tokens) {
                                         if (token.tokenId == "X") token.isActive = false;
                                     }
                                 })
                                 .success;
    const bool deleted = settings.deleteScopedToken("Y").success;
    auto rotated = settings.regenerateScopedTokenSecret("Z");
    // Set whether or not the changes succeeded, since the loops end only when they see it.
    changed = true;
    for (auto& loop : loops) loop.join();
    ASSERT_TRUE(deactivated);
    ASSERT_TRUE(deleted);
    ASSERT_TRUE(rotated);
    settings.flush();

    // Read from the disk and not from memory, so that the last write is shown to hold all three
    // changes. A missing file reads as an empty object, and the check below then decides.
    auto stored = decodeScopedTokens(
        nlohmann::json::parse(test::fileText(settings.path()).value_or("{}"))["scopedTokens"]);
    ASSERT_TRUE(stored);
    // The pointer leads into stored, so it is valid only while that list is unchanged; null means
    // that the token is gone.
    auto find = [&](const std::string& id) -> const ScopedToken* {
        for (const auto& token : stored->tokens) {
            if (token.tokenId == id) return &token;
        }
        return nullptr;
    };
    ASSERT_TRUE(find("X"));
    EXPECT_FALSE(find("X")->isActive);
    EXPECT_FALSE(find("Y"));
    ASSERT_TRUE(find("Z"));
    EXPECT_EQ(find("Z")->secret, rotated->secret);
    // Guards the check before it: had the rotation returned the old secret, the two would agree
    // without any change to lose.
    EXPECT_NE(rotated->secret, "secret-Z");
}

}  // namespace
}  // namespace brennix::test
