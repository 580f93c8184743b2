/*
 * Sends requests through RequestHandler's intake without a socket and checks which are answered
 * there, which are refused and which reach a hook. serve() builds a fake connection and a handler,
 * hands over the request, runs the queued main-thread work and returns the recorded responses. The
 * fixture's authenticate hook notes the effective URI and admits the request, and its
 * dispatchRoute hook notes it again and answers 200, so the two lists show how far a request came.
 * Settings are written through the shared UserDefaultManager or straight into its file before a
 * request is served.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "HTTPTestSupport.h"
#include "common/GroupUserDefaultManager.h"
#include "core/AddressUtilities.h"
#include "core/LogManager.h"
#include "core/UserDefaultManager.h"
#include "server/http/HTTPServer.h"
#include "server/http/RequestHandler.h"

namespace brennix::test {
namespace {

// The log's records from its making on. The subscription ends with it, once the log's worker is
// done with any record it was handing over.
class RecordedLog {
public:
    // The callback captures this and appends to entries_ while the test thread may be reading it,
    // hence the mutex.
    RecordedLog() {
        LogManager::shared().addSubscriber(kId, std::nullopt, [this](const LogEntry& entry) {
            std::lock_guard lock(mutex_);
            entries_.push_back(entry);
        });
    }
    ~RecordedLog() {
        // The order matters: after the removal no new record is handed over, and the flush then
        // waits for one still under way. The other way round, a record could arrive between the
        // two steps and the callback would write into a destroyed object.
        LogManager::shared().removeSubscriber(kId);
        LogManager::shared().flush();
    }
    // The subscribed callback holds the address of this object, so a copy would record nothing,
    // and its destructor would end the subscription of the original.
    RecordedLog(const RecordedLog&) = delete;
    RecordedLog& operator=(const RecordedLog&) = delete;

    // Everything logged before the call.
    std::vector<LogEntry> entries() {
        // Flushed before the lock is taken: the callback needs the same mutex, so a flush under
        // the lock could wait for a worker that is itself waiting for the lock.
        LogManager::shared().flush();
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    static constexpr const char* kId = "request-intake-test";
    std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// Intake on a fake connection: slots record what they get; the test drains the main queue.
class RequestIntakeTest : public CoreTestEnvironment {
protected:
    void SetUp() override {
        // The base is set up first and torn down last, so the resources folder comes and goes
        // within the life of the test environment.
        CoreTestEnvironment::SetUp();
        resources = std::make_unique<ResourcesFixture>(home() / "resources");
        master = common::GroupUserDefaultManager::shared().cliToken();
        hooks = std::make_shared<ServerHooks>();
        // Admits whatever reaches it with one fixed credential. An entry in authenticatedURIs
        // therefore proves that a request passed the allowlist and was not answered by an earlier
        // route. The handler must have dropped a scoped token left on it by then, or the old token
        // could count for the new request.
        hooks->authenticate =
            [this](
                RequestHandler& handler,
                const ServerHooks::AuthenticationRequest& request) -> std::optional<std::string> {
            authenticatedURIs.push_back(request.effectiveURI);
            EXPECT_FALSE(handler.activeScopedToken);
            return std::string("credential");
        };
        // Routes must be dispatched on the main thread. The answer written here gives an admitted
        // request exactly one response, so tests can index the first one.
        hooks->dispatchRoute = [this](const ServerHooks::RouteRequest& request) {
            EXPECT_TRUE(mainQueue.isMainThread());
            dispatched.push_back(request.effectiveURI);
            RequestHandler::writeTextResponse("application/json", request.connection, request.head,
                                              200, R"({"result":"success"})");
        };
    }

    void TearDown() override {
        // Ends the fixture's use of BRENNIX_RESOURCES_DIR before the environment below it goes
        // down.
        resources.reset();
        CoreTestEnvironment::TearDown();
    }

    // Runs intake on one request and the main-thread work it queued.
    std::vector<HTTPResponse> serve(const std::string& method, const std::string& uri,
                                    const std::string& body = "",
                                    std::vector<HTTPHeader> headers = {},
                                    const std::string& client = "127.0.0.1") {
        auto connection = std::make_shared<FakeConnection>(client);
        auto handler = std::make_shared<RequestHandler>(hooks);
        handler->requestHead = HTTPRequestHead{method, uri, 1, 1, std::move(headers)};
        handler->handleRequest(connection, body);
        // Intake leaves the slots and the dispatcher to the main queue. Without this run their
        // responses would be missing from the result.
        mainQueue.runPending();
        return connection->responses();
    }

    void writeSetting(std::string_view key, bool value) {
        // A failed ASSERT only returns from this helper; the test is marked as failed but goes on.
        ASSERT_TRUE(UserDefaultManager::shared().set(key, value).success);
    }

    // Stores an active admin token for every machine and gives its secret.
    std::string registerScopedToken() {
        ScopedToken token;
        token.tokenId = "s";
        token.secret = "SCOPED-SECRET";
        token.vmNames = {"*"};
        token.scope = ScopedToken::Scope::admin;
        EXPECT_TRUE(UserDefaultManager::shared().setScopedTokens({token}).success);
        // The secret must be found again as a live token. Otherwise a later 401 could come from an
        // unknown token instead of from its being a scoped one.
        EXPECT_TRUE(UserDefaultManager::shared().scopedTokenForSecret(token.secret).has_value());
        return token.secret;
    }

    std::unique_ptr<ResourcesFixture> resources;
    std::string master;
    std::shared_ptr<ServerHooks> hooks;
    // The effective URIs seen by the authenticate hook, in order. Tests that serve many requests
    // clear the list before each one they judge.
    std::vector<std::string> authenticatedURIs;
    std::vector<std::string> dispatched;
};

TEST_F(RequestIntakeTest, StaticFilesUseTheirWriterAndContentType) {
    struct Case {
        std::string uri;
        unsigned status;
        std::string contentType;
        std::optional<std::string> cacheControl;
        std::optional<std::string> pragma;
        std::string body;
    };
    // Expected headers are optional because absence is checked too: nullopt means that the
    // response must not carry the header at all.
    const std::string noCache = "no-cache, no-store, must-revalidate";
    const std::string cached = "public, max-age=86400";
    // The query is cut off before the name is looked up: "/static/app.js?v=3" serves app.js, while
    // "/static/?v=1" leaves an empty name and gives 404. Names with a slash, a backslash or ".."
    // get the same plain 404 as a missing file, so the answer does not tell whether something lies
    // outside the web folder. The ".min.js" file counts as a cached binary, not as a script like
    // app.js.
    const std::vector<Case> cases = {
        {"/static/app.js?v=3", 200, "application/javascript", noCache, "no-cache",
         "console.log('app');"},
        {"/static/site.css", 200, "text/css", noCache, "no-cache", "body { margin: 0; }"},
        {"/static/app.min.js", 200, "application/octet-stream", cached, std::nullopt, "min"},
        {"/static/f.woff2", 200, "font/woff2", cached, std::nullopt, "wOF2font"},
        {"/static/missing.css", 404, "text/plain", std::nullopt, std::nullopt, "Not Found"},
        {"/static/", 404, "text/plain", std::nullopt, std::nullopt, "Not Found"},
        {"/static/?v=1", 404, "text/plain", std::nullopt, std::nullopt, "Not Found"},
        {"/static/../settings.json", 404, "text/plain", std::nullopt, std::nullopt, "Not Found"},
        {"/static/a/b.js", 404, "text/plain", std::nullopt, std::nullopt, "Not Found"},
        {"/static/..\\settings.json", 404, "text/plain", std::nullopt, std::nullopt, "Not Found"},
    };
    // The allowlist does not apply to static files, and serving them writes no log line.
    writeSetting("logs", true);
    writeSetting("ipAllowlistEnabled", true);
    // Made after the settings are written, so that a record of those writes could not be counted
    // as one of the requests.
    RecordedLog recorded;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto responses = serve("GET", c.uri, "", {}, "10.0.0.5");
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, c.status);
        EXPECT_EQ(responses[0].header("Content-Type"), c.contentType);
        EXPECT_EQ(responses[0].header("Cache-Control"), c.cacheControl);
        EXPECT_EQ(responses[0].header("Pragma"), c.pragma);
        EXPECT_EQ(responses[0].header("Connection"), "close");
        EXPECT_EQ(responses[0].body, c.body);
    }
    const auto entries = recorded.entries();
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(entries.empty()) << entries.front().message;
}

TEST_F(RequestIntakeTest, StaticFilesAreServedFromTheCacheAfterTheFirstRead) {
    serve("GET", "/static/app.js");
    // The temporary stream closes at the end of this statement, so the new text is on disk before
    // the second request. The old text in the answer can then come only from the cache.
    std::ofstream(resources->folder() / "web" / "app.js") << "changed";
    auto responses = serve("GET", "/static/app.js");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].body, "console.log('app');");
}

TEST_F(RequestIntakeTest, FaviconIsThePNGOrAnEmpty204) {
    auto missing = serve("GET", "/favicon.ico");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].status, 204u);
    EXPECT_EQ(missing[0].header("Content-Type"), "text/plain");
    EXPECT_EQ(missing[0].body, "");

    // A miss is not remembered: the icon written now is found by the next request, without a
    // restart or a reset of a cache.
    std::filesystem::create_directories(resources->folder() / "icons");
    std::ofstream(resources->folder() / "icons" / "brennix-32.png") << "PNG32";
    auto present = serve("GET", "/favicon.ico");
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].status, 200u);
    EXPECT_EQ(present[0].header("Content-Type"), "image/png");
    EXPECT_EQ(present[0].header("Cache-Control"), "public, max-age=86400");
    EXPECT_EQ(present[0].body, "PNG32");
}

TEST_F(RequestIntakeTest, AllowlistRefusesOtherClientsAndLogsOnce) {
    ASSERT_TRUE(UserDefaultManager::shared().set("logs", true).success);
    writeSetting("ipAllowlistEnabled", true);
    RecordedLog recorded;

    // The second URI shows that the favicon, unlike the static files, stands behind the allowlist.
    for (const std::string uri : {"/vm/list", "/favicon.ico?x=1"}) {
        auto responses = serve("GET", uri, "", {}, "10.0.0.5");
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 403u);
        EXPECT_EQ(responses[0].body,
                  R"({"result":"error","message":"Forbidden: your IP address is not allowed."})");
    }
    const auto records = recorded.entries();
    // Two refused requests give two records, one for each.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].vmName, "Brennix");
    EXPECT_EQ(records[0].type, LogType::error);
    EXPECT_EQ(records[0].message, "HTTP request blocked: IP 10.0.0.5 is not in the allowlist.");

    serve("GET", "/vm/list", "", {}, "127.0.0.1");
    // The list holds this one URI only, so the two refused requests never came as far as
    // authentication.
    EXPECT_EQ(authenticatedURIs, std::vector<std::string>{"/vm/list"});
}

// The allowlist guard, for requests and upgrades alike, over every state of the settings file:
// a switch it cannot read, or a file it cannot read, keeps it closed; only a missing file or
// switch means the setting's default (off), and only a readable list admits.
TEST_F(RequestIntakeTest, AnAllowlistSettingThatDoesNotReadKeepsOtherClientsOut) {
    namespace fs = std::filesystem;
    // The cases write this file directly, since the settings manager's own setter could not
    // produce most of these broken states.
    const fs::path settings = UserDefaultManager::shared().path();
    enum class Form { text, folder, pipe, missing };
    struct Case {
        std::string name;
        Form form;
        std::string text;
        bool admitted;
    };
    const std::string list = R"("ipAllowlist": ["10.0.0.1"])";
    const std::vector<Case> cases{
        {"on", Form::text, R"({"ipAllowlistEnabled": true, )" + list + "}", false},
        {"on as text", Form::text, R"({"ipAllowlistEnabled": "true", )" + list + "}", false},
        {"on as number", Form::text, R"({"ipAllowlistEnabled": 1, )" + list + "}", false},
        {"off as text", Form::text, R"({"ipAllowlistEnabled": "false", )" + list + "}", false},
        {"list not a list", Form::text, R"({"ipAllowlistEnabled": true, "ipAllowlist": "10.0.0.5"})",
         false},
        {"garbage", Form::text, "{ipAllowlistEnabled: false", false},
        {"not an object", Form::text, "[]", false},
        {"empty file", Form::text, "", false},
        {"folder", Form::folder, "", false},
        {"pipe", Form::pipe, "", false},
        {"missing", Form::missing, "", true},
        {"switch missing", Form::text, "{" + list + "}", true},
        {"off", Form::text, R"({"ipAllowlistEnabled": false, )" + list + "}", true},
        {"listed", Form::text, R"({"ipAllowlistEnabled": true, "ipAllowlist": ["10.0.0.5"]})",
         true},
    };
    // The upgrade carries the master token, so a missing token cannot be the reason why a case is
    // refused.
    const HTTPRequestHead upgrade{"GET", "/ws/logs/?token=" + master, 1, 1, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all clears whatever the last case left, be it a file, a folder or a pipe. For the
        // missing case nothing is put back.
        fs::remove_all(settings);
        fs::create_directories(settings.parent_path());
        if (c.form == Form::text) std::ofstream(settings, std::ios::binary) << c.text;
        if (c.form == Form::folder) fs::create_directory(settings);
        // Nobody writes to this pipe, so a plain blocking open for reading would hang the test
        // instead of failing.
        if (c.form == Form::pipe) {
            ASSERT_EQ(::mkfifo(settings.c_str(), 0600), 0);
        }
        authenticatedURIs.clear();
        const auto responses = serve("GET", "/vm/list", "", {}, "10.0.0.5");
        ASSERT_EQ(responses.size(), 1u);
        if (c.admitted) {
            EXPECT_EQ(authenticatedURIs, std::vector<std::string>{"/vm/list"});
        } else {
            EXPECT_EQ(responses[0].status, 403u);
            EXPECT_EQ(responses[0].body,
                      R"({"result":"error","message":"Forbidden: your IP address is not allowed."})");
            EXPECT_TRUE(authenticatedURIs.empty());
        }
        // The same row must hold for upgrades: a client shut out of requests may not get in
        // through a web socket.
        EXPECT_EQ(HTTPServer::parseUpgradeTarget(upgrade, "10.0.0.5").has_value(), c.admitted);
        // The local owner is never locked out by the guard.
        authenticatedURIs.clear();
        serve("GET", "/vm/list", "", {}, "127.0.0.1");
        EXPECT_EQ(authenticatedURIs, std::vector<std::string>{"/vm/list"});
    }
    fs::remove_all(settings);
}

// IPv4 entries with and without a prefix, as the settings window takes them: an entry it takes
// is enforced as written, both ways: a client inside it is admitted and one outside it is kept
// out, an IPv4 client beside it (one bit changed, most often at the prefix's edge) as well as an
// IPv6 one. An entry it refuses is one whose prefix no IPv4 network has. Prefixes are drawn most
// often at their edges (0, 1, 31, 32, 33).
TEST_F(RequestIntakeTest, AllowlistEntriesAreEnforcedAsWritten) {
    writeSetting("ipAllowlistEnabled", true);
    const auto dotted = [](std::uint32_t value) {
        return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
               std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
    };
    // RapidCheck runs the body many times on this one fixture, so settings and lists carry over
    // from case to case. A falsified property makes check return false, which EXPECT_TRUE turns
    // into a test failure.
    EXPECT_TRUE(rc::check("an allowlist entry", [&] {
        const auto octets = *rc::gen::container<std::vector<int>>(4, rc::gen::inRange(0, 256));
        std::uint32_t network = 0;
        for (const int octet : octets) network = (network << 8) | static_cast<std::uint32_t>(octet);
        const std::string address = dotted(network);
        const bool withPrefix = *rc::gen::arbitrary<bool>();
        // Three draws in four take an edge value. The others range from 0 to 39, so prefixes above
        // 32 also turn up and the validator's refusal is exercised.
        const int prefix = *rc::gen::weightedOneOf<int>(
            {{3, rc::gen::element(0, 1, 31, 32, 33)}, {1, rc::gen::inRange(0, 40)}});
        const std::string entry = withPrefix ? address + "/" + std::to_string(prefix) : address;
        RC_ASSERT(isValidAllowlistEntry(entry) == (!withPrefix || prefix <= 32));
        // A refused entry is done once the validator has said so; it is never stored.
        if (!isValidAllowlistEntry(entry)) return;
        RC_ASSERT(UserDefaultManager::shared()
                      .set("ipAllowlist", std::vector<std::string>{entry})
                      .success);
        RC_ASSERT(UserDefaultManager::shared().enforcedAllowlist() ==
                  std::optional(std::vector<std::string>{entry}));
        authenticatedURIs.clear();
        // The entry's own address lies inside it whatever the prefix, so this client must be
        // admitted.
        serve("GET", "/vm/list", "", {}, address);
        RC_ASSERT(authenticatedURIs == std::vector<std::string>{"/vm/list"});

        // The entry's address with one bit changed, counted from the left: just inside or just
        // outside the prefix most often.
        const int length = withPrefix ? prefix : 32;
        // Bit length - 1 is the last one the prefix fixes and bit length the first it leaves free.
        // The clamp is needed at the ends: prefix 0 could give -1 and prefix 32 could give 32, and
        // neither is a bit of the address.
        const int bit = std::clamp(
            *rc::gen::weightedOneOf<int>({{2, rc::gen::element(length - 1, length)},
                                          {1, rc::gen::inRange(0, 32)}}),
            0, 31);
        const std::uint32_t beside = network ^ (std::uint32_t(1) << (31 - bit));
        // A changed bit matters only if the prefix covers it. With prefix 0 each neighbour is
        // inside, with prefix 32 none is.
        const bool inside = bit >= length;
        authenticatedURIs.clear();
        const auto answered = serve("GET", "/vm/list", "", {}, dotted(beside));
        RC_ASSERT(answered.size() == 1u);
        if (inside) {
            RC_ASSERT(authenticatedURIs == std::vector<std::string>{"/vm/list"});
        } else {
            RC_ASSERT(answered[0].status == 403u);
            RC_ASSERT(authenticatedURIs.empty());
        }
        // Even an entry with prefix 0, which takes in the whole of IPv4, admits no IPv6 client.
        const auto outside = serve("GET", "/vm/list", "", {}, "2001:db8::7");
        RC_ASSERT(outside.size() == 1u);
        RC_ASSERT(outside[0].status == 403u);
    }));
}

TEST_F(RequestIntakeTest, AppInfoHasExactlyItsKeys) {
    auto responses = serve("GET", "/api/config");
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 200u);
    EXPECT_EQ(responses[0].header("Content-Type"), "application/json");
    auto info = nlohmann::json::parse(responses[0].body);
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so the list can be compared as a whole in
    // alphabetical order, and an added key fails the test just as a missing one does.
    for (const auto& [key, value] : info.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"arm64", "checkpointSupported", "iconDataURL",
                                              "logsEnabled", "networkSupported",
                                              "provisioningSupported"}));
    EXPECT_EQ(info["iconDataURL"], "");
    EXPECT_EQ(info["networkSupported"], true);
    EXPECT_EQ(info["checkpointSupported"], false);

    // The first answer had an empty icon because there was no file. The icon shows up in the next
    // answer, so the empty result was not kept.
    std::filesystem::create_directories(resources->folder() / "icons");
    std::ofstream(resources->folder() / "icons" / "brennix-64.png") << "PNG64";
    info = nlohmann::json::parse(serve("GET", "/api/config")[0].body);
    EXPECT_TRUE(info["iconDataURL"].get<std::string>().starts_with("data:image/png;base64,"));
}

TEST_F(RequestIntakeTest, PreAuthenticationGatesCheckTheirItems) {
    struct Case {
        std::string method;
        std::string uri;
        std::string body;
        unsigned status;
        std::string answer;
        std::vector<HTTPHeader> headers = {};
    };
    // A valid scoped token is no master token: it opens no screenshot.
    const std::string scoped = registerScopedToken();
    const std::string badRequest = R"({"result":"error","message":"Bad Request"})";
    const std::string missingNameOrToken =
        R"({"result":"error","message":"Missing name or token"})";
    const std::string invalidBody =
        R"({"result":"error","message":"Invalid body: expected JSON array of events"})";
    // The rows pin the order of the checks as well. An input request with an empty name is sent
    // with the valid body "[{}]", so the name is what it fails on. An event body must be a
    // non-empty array of objects: "[]", "[1]", a bare object and a bare string are refused alike.
    // A port that is missing or not a number is a bad request.
    const std::vector<Case> cases = {
        {"GET", "/api/console-config?token=T&name=vm&port=x", "", 400, badRequest},
        {"GET", "/api/console-config?token=T&name=vm", "", 400, badRequest},
        {"GET", "/api/ssh-config?name=vm", "", 400, badRequest},
        {"GET", "/api/screen-config?token=T", "", 400, badRequest},
        {"GET", "/vm/screen/register?name=vm", "", 400, missingNameOrToken},
        {"POST", "/vm/input?name=&token=T", "[{}]", 400, missingNameOrToken},
        {"POST", "/vm/input?name=vm&token=T", "[]", 400, invalidBody},
        {"POST", "/vm/input?name=vm&token=T", R"({"a":1})", 400, invalidBody},
        {"POST", "/vm/input?name=vm&token=T", "[1]", 400, invalidBody},
        {"POST", "/vm/input?name=vm&token=T", R"("x")", 400, invalidBody},
        {"GET", "/vm/screenshot?name=", "", 400,
         R"({"result":"error","message":"Missing VM name"})"},
        {"GET", "/vm/screenshot?name=vm", "", 401,
         R"({"result":"error","message":"Unauthorized"})"},
        {"GET",
         "/vm/screenshot?name=vm",
         "",
         401,
         R"({"result":"error","message":"Unauthorized"})",
         {{"X-Auth-Token", scoped}}},
        {"PUT", "/auth/session", "", 405, R"({"result":"error","message":"Method not allowed"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.uri + (c.headers.empty() ? "" : " with X-Auth-Token"));
        auto responses = serve(c.method, c.uri, c.body, c.headers);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, c.status);
        EXPECT_EQ(responses[0].header("Content-Type"), "application/json");
        EXPECT_EQ(responses[0].body, c.answer);
    }
    // These answers come from the gates themselves; not one of the requests was passed on to
    // authentication.
    EXPECT_TRUE(authenticatedURIs.empty());
}

TEST_F(RequestIntakeTest, SerialDownloadTakesOnlyTheMasterTokenHeader) {
    // No token is sent, yet the answer is 400 and not 401: name and index are checked before the
    // token. An index that is not a number counts as missing.
    auto missing = serve("GET", "/vm/serial/download?name=vm&index=x");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].status, 400u);
    auto envelope = nlohmann::json::parse(missing[0].body);
    EXPECT_EQ(envelope["message"], "Missing name or index");

    const std::string scoped = registerScopedToken();
    std::vector<std::pair<std::string, std::int64_t>> calls;
    hooks->handleSerialDownload = [&calls](const std::string& name, std::int64_t index,
                                           const ConnectionRef&, const HTTPRequestHead&) {
        calls.emplace_back(name, index);
    };
    // Two near misses: a scoped token in the right header, and the master token in the query. The
    // explicit std::string makes both pairs the same type, which the braced list needs in order to
    // be looped over.
    for (auto [uri, headers] : {std::pair{std::string("/vm/serial/download?name=vm&index=0"),
                                          std::vector<HTTPHeader>{{"X-Auth-Token", scoped}}},
                                std::pair{"/vm/serial/download?name=vm&index=0&token=" + master,
                                          std::vector<HTTPHeader>{}}}) {
        auto refused = serve("GET", uri, "", headers);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].status, 401u);
        EXPECT_EQ(nlohmann::json::parse(refused[0].body)["message"],
                  "Unauthorized: Invalid or missing X-Auth-Token.");
    }
    EXPECT_TRUE(calls.empty());
    // The lower-case header name must work too, as HTTP header names ignore case.
    serve("GET", "/vm/serial/download?name=vm&index=0", "", {{"x-auth-token", master}});
    // The slot ran once, for the last request only, and got the index as a number.
    EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::int64_t>>{{"vm", 0}}));
}

TEST_F(RequestIntakeTest, SlotsReceiveTheirArgumentsOnTheMainThread) {
    std::vector<std::string> calls;
    // The slots only note their arguments and write no response, so the order and content of calls
    // is what this test judges.
    hooks->handleConsoleConfig = [&](const std::string& name, const std::string& token,
                                     std::int64_t port, const ConnectionRef&,
                                     const HTTPRequestHead&) {
        EXPECT_TRUE(mainQueue.isMainThread());
        calls.push_back("console " + name + " " + token + " " + std::to_string(port));
    };
    hooks->handleScreenRegistration = [&](const std::string& name, const std::string& token,
                                          const ConnectionRef&, const HTTPRequestHead&) {
        calls.push_back("register " + name + " " + token);
    };
    hooks->handleScreenshot = [&](const std::string& name, const std::optional<std::string>& token,
                                  bool headerMaster, const std::string& uri, const ConnectionRef&,
                                  const HTTPRequestHead&) {
        calls.push_back("screenshot " + name + " " + token.value_or("none") + " " +
                        (headerMaster ? "true" : "false") + " " + uri);
    };
    hooks->handleInputEvents = [&](const std::string& name, const std::string& token,
                                   const std::vector<nlohmann::json>& events,
                                   const ConnectionRef&, const HTTPRequestHead&) {
        calls.push_back("input " + name + " " + token + " " + std::to_string(events.size()));
    };

    // "%2B2" decodes to "+2", which is read as port 2.
    serve("GET", "/api/console-config?token=T&name=vm&port=%2B2");
    // The route is matched by the start of the path, so "registerX" still reaches the registration
    // slot.
    serve("GET", "/vm/screen/registerX?name=vm&token=T");
    serve("GET", "/vm/screenshot?name=vm", "", {{"X-Auth-Token", master}});
    // Any token in the query is enough to pass the gate. The slot receives it unjudged, with
    // headerMaster false, and has to check it itself; a master token in the header arrives as no
    // token and headerMaster true.
    serve("GET", "/vm/screenshot?name=vm&token=anything");

    // Built by hand because serve() would run the main queue at once, and this test needs to look
    // at the state before that.
    auto connection = std::make_shared<FakeConnection>();
    auto handler = std::make_shared<RequestHandler>(hooks);
    handler->requestHead = HTTPRequestHead{"POST", "/vm/input?name=vm&token=WRONG", 1, 1, {}};
    handler->handleRequest(connection, R"([{"type":"keydown","keyCode":1}])");
    // Nothing is answered before the slot has looked at the web token.
    EXPECT_TRUE(connection->responses().empty());
    // The four calls are those of the requests above; the input slot is still waiting in the main
    // queue.
    EXPECT_EQ(calls.size(), 4u);
    mainQueue.runPending();

    EXPECT_EQ(calls, (std::vector<std::string>{
                         "console vm T 2", "register vm T",
                         "screenshot vm none true /vm/screenshot?name=vm",
                         "screenshot vm anything false /vm/screenshot?name=vm&token=anything",
                         "input vm WRONG 1"}));
}

TEST_F(RequestIntakeTest, PagesAreSentAsHTML) {
    for (const std::string uri :
         {"/dashboard", "/dashboard/", "/console/x", "/ssh/x", "/screen/x"}) {
        SCOPED_TRACE(uri);
        auto responses = serve("GET", uri);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 200u);
        EXPECT_EQ(responses[0].header("Content-Type"), "text/html; charset=utf-8");
        // The web folder of the fixture has none of these pages, so the loaders' fallback texts
        // are what is sent, with status 200.
        EXPECT_TRUE(responses[0].body.find("template missing from bundle") != std::string::npos);
    }
    serve("GET", "/dashboard?tab=1");
    // The five page requests above were answered without authentication. With a query,
    // "/dashboard" is no longer taken as the page and goes through authentication like an ordinary
    // route.
    EXPECT_EQ(authenticatedURIs, std::vector<std::string>{"/dashboard?tab=1"});
}

TEST_F(RequestIntakeTest, SessionRoutesGoByMethod) {
    std::vector<std::string> calls;
    hooks->startSessionStatusTask = [&](const std::shared_ptr<RequestHandler>&,
                                        const ConnectionRef&, const HTTPRequestHead& head) {
        calls.push_back("status " + head.uri);
    };
    hooks->startSessionLoginTask = [&](const std::shared_ptr<RequestHandler>&, const ConnectionRef&,
                                       const HTTPRequestHead&, const std::string& body) {
        calls.push_back("login " + body);
    };
    hooks->startSessionLogoutTask = [&](const std::shared_ptr<RequestHandler>&,
                                        const ConnectionRef&,
                                        const HTTPRequestHead&) { calls.push_back("logout"); };
    // A longer path still counts as the session route, and the slot sees the URI unchanged. Login
    // gets the raw body, since reading the token from it is left to the slot.
    serve("GET", "/auth/session/x");
    serve("POST", "/auth/session", R"({"token":"t"})");
    serve("DELETE", "/auth/session");
    EXPECT_EQ(calls, (std::vector<std::string>{"status /auth/session/x", R"(login {"token":"t"})",
                                               "logout"}));
}

TEST_F(RequestIntakeTest, FormBodiesReplaceTheQueryOfPatchAndAdvancedCreate) {
    // A form body replaces the whole query instead of being merged with it: "name=a" is gone and
    // the name is b. This holds for POST with a body only; a GET, or a POST with an empty body,
    // keeps its own query.
    serve("POST", "/vm/patch?name=a", "name=b&cpu=2");
    serve("GET", "/vm/patch?name=a", "name=b&cpu=2");
    serve("POST", "/vm/patch?name=a", "");
    serve("POST", "/vm/advanced-create?name=a", "name=c");
    EXPECT_EQ(dispatched,
              (std::vector<std::string>{"/vm/patch?name=b&cpu=2", "/vm/patch?name=a",
                                        "/vm/patch?name=a", "/vm/advanced-create?name=c"}));
    // Authentication must judge the same URI that is dispatched. If it saw the original query, a
    // request could be allowed for machine a and then carried out on machine b.
    EXPECT_EQ(authenticatedURIs, dispatched);
}

TEST_F(RequestIntakeTest, AdmittedRequestsReachTheDispatcherWithEverything) {
    std::optional<ServerHooks::RouteRequest> seen;
    // Replaces the fixture's dispatcher and copies the request, so that its fields can be checked
    // after the hook has returned. It sends no answer.
    hooks->dispatchRoute = [&](const ServerHooks::RouteRequest& request) { seen = request; };
    auto connection = std::make_shared<FakeConnection>();
    auto handler = std::make_shared<RequestHandler>(hooks);
    // A token left over from an earlier request on the same handler. The fixture's authenticate
    // hook fails the test if it is still set when the new request is authenticated.
    handler->activeScopedToken = std::make_shared<const ScopedToken>();
    handler->requestHead = HTTPRequestHead{"POST", "/vm/start?name=vm", 1, 1, {{"A", "b"}}};
    handler->handleRequest(connection, "body");
    EXPECT_FALSE(seen.has_value());  // not before the main thread runs
    mainQueue.runPending();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->effectiveURI, "/vm/start?name=vm");
    // The dispatcher must get this very handler and, below, this very connection, not equal ones:
    // shared pointers compare by address.
    EXPECT_EQ(seen->handler, handler);
    EXPECT_EQ(*seen->credential, "credential");
    EXPECT_EQ(seen->masterToken, master);
    EXPECT_EQ(seen->connection, connection);
    EXPECT_EQ(seen->head, *handler->requestHead);
    EXPECT_EQ(seen->body, "body");
}

TEST_F(RequestIntakeTest, EmptySlotsAnswerUnknownEndpoint) {
    const std::string unknown = R"({"result":"error","message":"Unknown endpoint"})";
    // SetUp fills only authenticate and dispatchRoute, so with this one gone each row below meets
    // an empty slot. For "/vm/list" the dispatcher is still set but must not be reached, as
    // nothing has authenticated the request. Calling an empty std::function would throw, so the
    // handler has to test a slot before using it.
    hooks->authenticate = nullptr;
    for (auto [method, uri] :
         {std::pair{"GET", "/vm/list"}, std::pair{"GET", "/api/ssh-config?token=T&name=vm"},
          std::pair{"GET", "/auth/session"},
          std::pair{"GET", "/vm/screen/unregister?name=vm&token=T"}}) {
        SCOPED_TRACE(uri);
        auto responses = serve(method, uri);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].status, 404u);
        EXPECT_EQ(responses[0].body, unknown);
    }
}

TEST(RequestHandlerValues, ReadBooleansIntegerListsAndStringArrays) {
    // Only the exact text "false" is false; "False", "0" and the empty text count as true. An
    // absent parameter stays nullopt, so a caller can tell it from a given one.
    EXPECT_EQ(RequestHandler::parseBoolParameter("false"), false);
    for (std::string text : {"False", "", "0", "no"}) {
        EXPECT_EQ(RequestHandler::parseBoolParameter(text), true) << text;
    }
    EXPECT_EQ(RequestHandler::parseBoolParameter(std::nullopt), std::nullopt);

    using List = std::vector<std::int64_t>;
    // Spaces around an item are ignored, and an item that is no number is skipped without spoiling
    // the rest: "1, 2,x,,3" gives 1, 2 and 3.
    EXPECT_EQ(RequestHandler::parseIntList(std::string("1, 2,x,,3")), (List{1, 2, 3}));
    EXPECT_EQ(RequestHandler::parseIntList(std::string("4, x ,5")), (List{4, 5}));
    // An empty text is a list with no items, while an absent parameter gives nullopt.
    EXPECT_EQ(RequestHandler::parseIntList(std::string("")), List{});
    // Both signs are read. The last number is beyond the range of a 64-bit integer and is dropped,
    // not cut down to the largest value.
    EXPECT_EQ(RequestHandler::parseIntList(std::string("+7,-8,99999999999999999999")),
              (List{7, -8}));
    EXPECT_EQ(RequestHandler::parseIntList(std::optional<std::string>()), std::nullopt);

    using Texts = std::vector<std::string>;
    // Unlike the integer list, this one is all or nothing: a single item that is not a string, as
    // in "[1]", makes the whole result nullopt.
    EXPECT_EQ(RequestHandler::parseJSONStringArray(std::string(R"(["x","y"])")), (Texts{"x", "y"}));
    for (std::string text : {"[1]", "{}", "\"x\"", "nope"}) {
        EXPECT_EQ(RequestHandler::parseJSONStringArray(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace brennix::test
