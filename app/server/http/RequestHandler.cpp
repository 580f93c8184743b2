/*
 * Takes a request from its parsed head to its answer. Static files and the icon come first, then
 * the address allowlist, then the routes that check their own tokens or need none, and last the
 * routes behind authentication, which a hook runs on the main queue. While a body is still to
 * come, admitHead or admitUpload can judge the request by its head alone; dispatchUpload then
 * passes an admitted upload on. Route hooks may be empty, and their routes then answer 404.
 * `requestHead` must be set before any of this.
 */
#include "server/http/RequestHandler.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "common/StoredRead.h"
#include "common/AtomicFile.h"
#include "common/Base64.h"
#include "common/GroupUserDefaultManager.h"
#include "common/ReadLimits.h"
#include "common/SharedInstance.h"
#include "common/UTF8.h"
#include "core/AddressUtilities.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/PathNames.h"
#include "core/Resources.h"
#include "core/Secrets.h"
#include "core/UserDefaultManager.h"
#include "server/http/JSONEnvelope.h"

namespace brennix {

namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kSourceName = "Brennix";

// These fixed answers contain no "/", so they read just as resultMessageJSON would write them.
constexpr std::string_view kUnknownEndpoint = R"({"result":"error","message":"Unknown endpoint"})";
constexpr std::string_view kBadRequest = R"({"result":"error","message":"Bad Request"})";
constexpr std::string_view kMissingNameOrToken =
    R"({"result":"error","message":"Missing name or token"})";
constexpr std::string_view kInvalidInputBody =
    R"({"result":"error","message":"Invalid body: expected JSON array of events"})";
constexpr std::string_view kMissingVMName = R"({"result":"error","message":"Missing VM name"})";
constexpr std::string_view kUnauthorized = R"({"result":"error","message":"Unauthorized"})";
constexpr std::string_view kForbiddenAddress =
    R"({"result":"error","message":"Forbidden: your IP address is not allowed."})";
constexpr std::string_view kMethodNotAllowed =
    R"({"result":"error","message":"Method not allowed"})";

// The process-wide cache of static files, by file name.
struct StaticAssetCache {
    // Guards `entries`. It is held for lookups and changes only, not while a file is read.
    std::mutex lock;
    // The bytes are shared and constant: a request that has taken an entry keeps it alive even if
    // the cache is cleared meanwhile.
    std::unordered_map<std::string, std::shared_ptr<const std::string>> entries;

    StaticAssetCache() {
        // The callback captures `this`, so the cache must live as long as the registration; its
        // one instance is the static in staticAssetCache.
        common::registerSharedInstanceReset([this] {
            std::lock_guard guard(lock);
            entries.clear();
        });
    }
};

StaticAssetCache& staticAssetCache() {
    static StaticAssetCache cache;
    return cache;
}

// A decimal integer with an optional sign; nothing else, no overflow.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    // std::from_chars reads "-" but not "+", so a plus is removed here. A second sign is refused,
    // or "+-5" would pass as -5. "+5" gives 5, "-5" gives -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing stops at the first character that is no digit, so the end must be checked too: "12a"
    // stops after "12" and is refused. A number beyond 64 bits reports an error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Strips spaces and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Looked up at each use; nothing in this class keeps the token between requests.
std::string masterToken() { return common::GroupUserDefaultManager::shared().cliToken(); }

// The work may run after the caller has returned, so the closures passed here capture copies and
// shared pointers, not references. std::function also requires every capture to be copyable.
void postToMain(std::function<void()> work) { MainQueue::shared().post(std::move(work)); }

void replyJSON(const ConnectionRef& connection, const HTTPRequestHead& head, unsigned status,
               std::string_view body) {
    RequestHandler::writeTextResponse(kJSON, connection, head, status, body);
}

void replyUnknownEndpoint(const ConnectionRef& connection, const HTTPRequestHead& head) {
    replyJSON(connection, head, 404, kUnknownEndpoint);
}

// The match is exact and case-sensitive; an extension not listed is sent as plain bytes.
std::string staticContentType(std::string_view extension) {
    if (extension == "js") return "application/javascript";
    if (extension == "css") return "text/css";
    if (extension == "woff2") return "font/woff2";
    return "application/octet-stream";
}

// The bytes of a file in the web folder; nothing for a name that could leave it.
std::optional<std::string> readWebFile(const std::string& fileName) {
    // The name must be a single path component. The backslash is refused separately because some
    // platforms treat it as a folder separator.
    if (!isValidPathComponent(fileName) || fileName.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    std::filesystem::path web = resourcesFolder() / "web";
    std::filesystem::path file = web / fileName;
    std::error_code error;
    // Canonical paths have symbolic links and ".." resolved, so a link inside the folder is judged
    // by where it leads. The weak form accepts a path that does not exist; a missing file is
    // turned away by the regular-file test below.
    auto canonicalWeb = std::filesystem::weakly_canonical(web, error);
    if (error) return std::nullopt;
    auto canonicalFile = std::filesystem::weakly_canonical(file, error);
    if (error || !isInsideFolder(canonicalWeb, canonicalFile) || canonicalFile == canonicalWeb) {
        return std::nullopt;
    }
    if (!std::filesystem::is_regular_file(canonicalFile, error)) return std::nullopt;
    auto read = common::readStoredFile(canonicalFile, common::kResourceFileReadLimit);
    if (!read) return std::nullopt;
    return std::move(read).value();
}

// Does no path check, since both callers pass fixed names; a name taken from a request needs the
// checks of readWebFile.
std::optional<std::string> readIcon(std::string_view fileName) {
    auto read = common::readStoredFile(resourcesFolder() / "icons" / std::string(fileName),
                                       common::kResourceFileReadLimit);
    if (!read) return std::nullopt;
    return std::move(read).value();
}

// Every "/" of a JSON text written "\/".
std::string escapeSlashes(const std::string& text) {
    std::string out;
    // Eight spare bytes cover up to eight slashes without growing; more only cost a reallocation.
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

RequestHandler::RequestHandler(std::shared_ptr<const ServerHooks> hooks)
    : hooks_(std::move(hooks)) {
    // Null hooks become an empty set, so `hooks_` can be dereferenced everywhere and only the
    // single slots need testing.
    if (!hooks_) hooks_ = std::make_shared<ServerHooks>();
}

// Requests already sending an entry keep their bytes; the next request for a file reads it from
// disk again.
void RequestHandler::clearStaticAssetCache() {
    auto& cache = staticAssetCache();
    std::lock_guard guard(cache.lock);
    cache.entries.clear();
}

// Only these POST routes may carry their parameters in a form body. The test is by prefix, so a
// target with a query matches too.
bool RequestHandler::bodyMaySetQuery(const HTTPRequestHead& head) {
    return head.method == "POST" && (stringStartsWith(head.uri, "/vm/advanced-create") ||
                                     stringStartsWith(head.uri, "/vm/patch"));
}

// The body replaces the query and is not merged with it: "/vm/patch?a=1" with the body "b=2"
// becomes "/vm/patch?b=2". An empty body, or one that is not UTF-8, leaves the target as it was.
std::string RequestHandler::effectiveURI(const HTTPRequestHead& head, std::string_view body) {
    if (!body.empty() && common::isValidUTF8(body) && bodyMaySetQuery(head)) {
        std::string_view uri = head.uri;
        return std::string(uri.substr(0, uri.find('?'))) + "?" + std::string(body);
    }
    return head.uri;
}

void RequestHandler::handleRequest(const ConnectionRef& connection, std::string body) {
    if (!requestHead) return;
    // Cleared before anything else, so that a token left from an earlier authentication cannot be
    // charged for this request.
    activeScopedToken.reset();
    // Read only from here on, on this thread and by the routes.
    const HTTPRequestHead& head = *requestHead;
    const std::string& uri = head.uri;
    // Open routes are charged by their table entry before any work is done for them; when the
    // charge fails, the request ends here.
    if (const auto route = openRoute(head); route && !connection->chargeOpenRoute(*route)) return;

    if (stringStartsWith(uri, "/static/")) {
        serveStaticFile(connection, head);
        return;
    }
    if (uri == "/favicon.ico") {
        // The closure copies the head, because `requestHead` belongs to this handler and the work
        // runs later.
        postToMain([connection, head] { serveFavicon(connection, head); });
        return;
    }

    // A refusal has already been answered with 403, so there is nothing left to send.
    if (!addressAllowed(connection, head)) return;
    // Everything outside the open routes goes straight to authentication and skips the route tests
    // below.
    if (!answersWithoutCredential(head)) {
        return authenticateAndDispatch(connection, head, std::move(body));
    }

    if (uri == "/api/config") {
        postToMain([connection, head] { serveAppInfo(connection, head); });
        return;
    }
    // True means the request was answered or handed to the main queue; answering again would send
    // a second response.
    if (handlePreAuthentication(connection, head, body)) return;

    if (stringStartsWith(uri, "/auth/session")) {
        // The hooks get shared ownership of the handler, so it outlives their tasks. This requires
        // the handler itself to be held by a shared_ptr. GET asks for the status, DELETE logs out,
        // POST logs in with the body, and other methods get 405.
        auto self = shared_from_this();
        if (head.method == "GET") {
            if (!hooks_->startSessionStatusTask) return replyUnknownEndpoint(connection, head);
            hooks_->startSessionStatusTask(self, connection, head);
        } else if (head.method == "DELETE") {
            if (!hooks_->startSessionLogoutTask) return replyUnknownEndpoint(connection, head);
            hooks_->startSessionLogoutTask(self, connection, head);
        } else if (head.method == "POST") {
            if (!hooks_->startSessionLoginTask) return replyUnknownEndpoint(connection, head);
            hooks_->startSessionLoginTask(self, connection, head, body);
        } else {
            replyJSON(connection, head, 405, kMethodNotAllowed);
        }
        return;
    }

    // An open path that no branch above has taken still has to authenticate, so a table entry
    // without a branch does not open a route.
    authenticateAndDispatch(connection, head, std::move(body));
}

namespace {

// The routes intake answers itself, or hands to their own main-thread slots.
constexpr std::array<std::string_view, 4> kIntakeExactPaths{"/favicon.ico", "/api/config",
                                                            "/dashboard", "/dashboard/"};
// Matched by prefix, so "/vm/input?name=a" counts as "/vm/input". A path listed here skips the
// general authentication: its branch in handlePreAuthentication or handleRequest has to check the
// credential, pass it to its hook, or serve something that needs none.
constexpr std::array<std::string_view, 13> kIntakePrefixes{"/static/",
                                                           "/api/console-config",
                                                           "/api/ssh-config",
                                                           "/api/screen-config",
                                                           "/console/",
                                                           "/ssh/",
                                                           "/vm/screen/register",
                                                           "/vm/screen/unregister",
                                                           "/vm/input",
                                                           "/vm/screenshot",
                                                           "/vm/serial/download",
                                                           "/screen/",
                                                           "/auth/session"};

}  // namespace

// Exact paths come first, then prefixes. The bare "/" is not among them; openRoute tests it
// separately because it is open for GET only.
std::vector<std::string> RequestHandler::intakeRoutePaths() {
    std::vector<std::string> paths(kIntakeExactPaths.begin(), kIntakeExactPaths.end());
    paths.insert(paths.end(), kIntakePrefixes.begin(), kIntakePrefixes.end());
    return paths;
}

// Asks the same lookup that handleRequest charges by, so the two cannot disagree about which
// routes are open.
bool RequestHandler::answersWithoutCredential(const HTTPRequestHead& head) {
    return openRoute(head).has_value();
}

// The result points at a constant, not into the head, so it stays valid after the request is gone.
// Exact paths are compared with the whole target, query included: "/dashboard" is open, while
// "/dashboard?x=1" matches no entry and needs a credential.
std::optional<std::string_view> RequestHandler::openRoute(const HTTPRequestHead& head) {
    const std::string& uri = head.uri;
    if (uri == "/" && head.method == "GET") return std::string_view("/");
    const auto exact = std::find(kIntakeExactPaths.begin(), kIntakeExactPaths.end(), uri);
    if (exact != kIntakeExactPaths.end()) return *exact;
    const auto prefix =
        std::find_if(kIntakePrefixes.begin(), kIntakePrefixes.end(),
                     [&uri](std::string_view prefix) { return stringStartsWith(uri, prefix); });
    if (prefix != kIntakePrefixes.end()) return *prefix;
    return std::nullopt;
}

// Judges a request before its body has arrived. With no head there is nothing to judge, and
// handleRequest does nothing for such a request either.
RequestHandler::HeadAdmission RequestHandler::admitHead(const ConnectionRef& connection) {
    if (!requestHead || answersWithoutCredential(*requestHead)) return HeadAdmission::open;
    // Only the yes or no is kept. handleRequest authenticates again once the body is there,
    // because for some routes the body supplies the query.
    return authenticateHead(connection, true) ? HeadAdmission::authorised
                                              : HeadAdmission::refused;
}

// Returns the credential, or nothing when the request may not go on. The address and missing-hook
// refusals are answered here, the others by the authentication hook.
std::optional<std::string> RequestHandler::authenticateHead(const ConnectionRef& connection,
                                                            bool bodyPending) {
    if (!requestHead) return std::nullopt;
    activeScopedToken.reset();
    const HTTPRequestHead& head = *requestHead;
    if (!addressAllowed(connection, head)) return std::nullopt;
    // Both hooks are needed: without a dispatcher an accepted credential would lead nowhere.
    if (!hooks_->authenticate || !hooks_->dispatchRoute) {
        replyUnknownEndpoint(connection, head);
        return std::nullopt;
    }
    // The plain target is passed, not effectiveURI, since no body is at hand; `bodyPending` tells
    // the hook whether one is still to come.
    return hooks_->authenticate(
        *this, ServerHooks::AuthenticationRequest{head, head.uri, connection->clientAddress(),
                                                  masterToken(), connection, bodyPending});
}

// Each hook-backed branch works in the same order: parameters first (400), then the hook (404 when
// empty), then a post to the main queue. The answer true means no other code may handle the
// request.
bool RequestHandler::handlePreAuthentication(const ConnectionRef& connection,
                                             const HTTPRequestHead& head, const std::string& body) {
    const std::string& uri = head.uri;
    // Gives nothing when the name is missing, has no "=", or the target as a whole does not parse.
    auto item = [&uri](std::string_view name) { return queryParameter(name, uri); };
    const ServerHooks& hooks = *hooks_;

    // The three configuration endpoints of the dashboard pages.
    if (stringStartsWith(uri, "/api/console-config")) {
        auto token = item("token");
        auto name = item("name");
        auto portText = item("port");
        // A port that is no whole decimal number counts as missing, so "80a" gets 400 just like no
        // port at all.
        auto port = portText ? parseDecimal(*portText) : std::nullopt;
        if (!token || !name || !port) {
            replyJSON(connection, head, 400, kBadRequest);
        } else if (!hooks.handleConsoleConfig) {
            replyUnknownEndpoint(connection, head);
        } else {
            postToMain([hooks = hooks_, name = *name, token = *token, port = *port, connection,
                        head] { hooks->handleConsoleConfig(name, token, port, connection, head); });
        }
        return true;
    }
    // The two endpoints differ only in prefix and hook, so a member pointer picks the hook and the
    // rest is shared.
    for (auto [prefix, slot] :
         {std::pair{std::string_view("/api/ssh-config"), &ServerHooks::handleSSHConfig},
          std::pair{std::string_view("/api/screen-config"), &ServerHooks::handleScreenConfig}}) {
        if (!stringStartsWith(uri, prefix)) continue;
        auto token = item("token");
        auto name = item("name");
        if (!token || !name) {
            replyJSON(connection, head, 400, kBadRequest);
        } else if (!(hooks.*slot)) {
            replyUnknownEndpoint(connection, head);
        } else {
            postToMain([hooks = hooks_, slot, name = *name, token = *token, connection, head] {
                ((*hooks).*slot)(name, token, connection, head);
            });
        }
        return true;
    }

    if (uri == "/dashboard" || uri == "/dashboard/") {
        writeTextResponse(kHTML, connection, head, 200, loadDashboardPageTemplate());
        return true;
    }
    // The server's bare address is where a person starts: it leads to the dashboard.
    if (uri == "/" && head.method == "GET") {
        // Built by hand because writeTextResponse leaves no chance to add "Location". A 302 is
        // temporary, so browsers go on asking for "/".
        auto response =
            makeTextResponse(kHTML, head, 302, "<a href=\"/dashboard\">Brennix dashboard</a>");
        response.headers.push_back({"Location", "/dashboard"});
        if (connection) connection->send(std::move(response));
        return true;
    }
    if (stringStartsWith(uri, "/console/")) {
        writeTextResponse(kHTML, connection, head, 200, loadConsolePageTemplate());
        return true;
    }
    if (stringStartsWith(uri, "/ssh/")) {
        writeTextResponse(kHTML, connection, head, 200, loadSSHPageTemplate());
        return true;
    }

    // One hook serves both paths; it gets the head, whose target tells them apart.
    if (stringStartsWith(uri, "/vm/screen/register") ||
        stringStartsWith(uri, "/vm/screen/unregister")) {
        auto name = item("name");
        auto token = item("token");
        if (!name || !token) {
            replyJSON(connection, head, 400, kMissingNameOrToken);
        } else if (!hooks.handleScreenRegistration) {
            replyUnknownEndpoint(connection, head);
        } else {
            postToMain([hooks = hooks_, name = *name, token = *token, connection, head] {
                hooks->handleScreenRegistration(name, token, connection, head);
            });
        }
        return true;
    }

    if (stringStartsWith(uri, "/vm/input")) {
        auto name = item("name");
        auto token = item("token");
        if (!name || name->empty() || !token) {
            replyJSON(connection, head, 400, kMissingNameOrToken);
            return true;
        }
        // With exceptions off, malformed text gives a discarded value. That is no array, so it
        // takes the same 400 as a wrong type.
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        // At least one event is required and each must be an object: [{}] passes, while [], {} and
        // [1] are refused. What the objects contain is left to the hook.
        bool valid = parsed.is_array() && !parsed.empty();
        if (valid) {
            for (const auto& event : parsed) valid = valid && event.is_object();
        }
        if (!valid) {
            replyJSON(connection, head, 400, kInvalidInputBody);
        } else if (!hooks.handleInputEvents) {
            replyUnknownEndpoint(connection, head);
        } else {
            std::vector<nlohmann::json> events(parsed.begin(), parsed.end());
            postToMain([hooks = hooks_, name = *name, token = *token, events = std::move(events),
                        connection, head] {
                hooks->handleInputEvents(name, token, events, connection, head);
            });
        }
        return true;
    }

    if (stringStartsWith(uri, "/vm/screenshot")) {
        auto name = item("name");
        if (!name || name->empty()) {
            replyJSON(connection, head, 400, kMissingVMName);
            return true;
        }
        auto header = head.firstHeader("X-Auth-Token");
        // The master token in the header is enough by itself. Otherwise a query token must be
        // present, but it is not checked here: the hook gets it together with this flag.
        bool headerHasMaster = header && secretEquals(*header, masterToken());
        auto token = item("token");
        if (!headerHasMaster && !token) {
            replyJSON(connection, head, 401, kUnauthorized);
        } else if (!hooks.handleScreenshot) {
            replyUnknownEndpoint(connection, head);
        } else {
            postToMain([hooks = hooks_, name = *name, token, headerHasMaster, connection, head] {
                hooks->handleScreenshot(name, token, headerHasMaster, head.uri, connection, head);
            });
        }
        return true;
    }

    if (stringStartsWith(uri, "/vm/serial/download")) {
        auto name = item("name");
        auto indexText = item("index");
        auto index = indexText ? parseDecimal(*indexText) : std::nullopt;
        if (!name || !index) {
            replyJSON(connection, head, 400, resultMessageJSON("error", "Missing name or index"));
            return true;
        }
        auto header = head.firstHeader("X-Auth-Token");
        // Only the master token in the header is accepted here. The parameters were tested first,
        // so a request lacking both gets 400, not 401.
        if (!header || !secretEquals(*header, masterToken())) {
            replyJSON(connection, head, 401,
                      resultMessageJSON("error", "Unauthorized: Invalid or missing X-Auth-Token."));
        } else if (!hooks.handleSerialDownload) {
            replyUnknownEndpoint(connection, head);
        } else {
            postToMain([hooks = hooks_, name = *name, index = *index, connection, head] {
                hooks->handleSerialDownload(name, index, connection, head);
            });
        }
        return true;
    }

    if (stringStartsWith(uri, "/screen/")) {
        writeTextResponse(kHTML, connection, head, 200, loadScreenPageTemplate());
        return true;
    }
    return false;
}

// No allowlist means it is not enforced, and every address passes. A refusal is logged and
// answered here, so callers only need to return.
bool RequestHandler::addressAllowed(const ConnectionRef& connection, const HTTPRequestHead& head) {
    const auto allowlist = UserDefaultManager::shared().enforcedAllowlist();
    if (!allowlist) return true;
    std::string address = connection->clientAddress();
    if (isAddressAllowed(address, *allowlist)) return true;
    LogManager::shared().log(std::string(kSourceName), LogType::error,
                             "HTTP request blocked: IP " + address + " is not in the allowlist.");
    replyJSON(connection, head, 403, kForbiddenAddress);
    return false;
}

// Authenticates an upload by its head. The credential returned is meant for dispatchUpload, which
// does not authenticate again.
std::optional<std::string> RequestHandler::admitUpload(const ConnectionRef& connection) {
    return authenticateHead(connection, false);
}

// Call only after admitUpload has returned a credential: that call also made sure that a head and
// the dispatch hook exist, which are used here untested.
void RequestHandler::dispatchUpload(const ConnectionRef& connection, std::string credential,
                                    ServerHooks::UploadBody upload) {
    const HTTPRequestHead head = *requestHead;
    // The body field stays empty because the content travels in `upload`; for the same reason the
    // target is the plain one.
    ServerHooks::RouteRequest request{head.uri,
                                      shared_from_this(),
                                      std::make_shared<std::string>(std::move(credential)),
                                      masterToken(),
                                      connection,
                                      head,
                                      {},
                                      std::move(upload)};
    // The closure is mutable so that it can move its request out, which makes it good for a single
    // run.
    postToMain([hooks = hooks_, request = std::move(request)]() mutable {
        hooks->dispatchRoute(std::move(request));
    });
}

void RequestHandler::authenticateAndDispatch(const ConnectionRef& connection,
                                             const HTTPRequestHead& head, std::string body) {
    if (!hooks_->authenticate || !hooks_->dispatchRoute) {
        return replyUnknownEndpoint(connection, head);
    }
    // Authentication and the route both get this target, so the parameters that were judged are
    // the ones acted on, even when they came from the body.
    const std::string uri = effectiveURI(head, body);
    const std::string master = masterToken();
    const std::string address = connection->clientAddress();
    auto credential = hooks_->authenticate(
        *this, ServerHooks::AuthenticationRequest{head, uri, address, master, connection});
    if (!credential) return;  // refused and answered by authentication
    // `activeScopedToken` was cleared when the request began, so a value here belongs to this
    // authentication. Its id is what gets charged; without one the charge is made with no id.
    if (!connection->chargeCredential(
            activeScopedToken ? std::optional<std::string_view>(activeScopedToken->tokenId)
                              : std::nullopt)) {
        return;
    }
    // An optional hook may answer on this thread and spare the trip through the main queue; true
    // means it has.
    if (hooks_->answerOnLoop && hooks_->answerOnLoop(*this, uri, connection, head)) return;

    // The body is moved only now, after the last early return. Sharing the handler keeps it alive
    // until the route has run.
    ServerHooks::RouteRequest request{uri,
                                      shared_from_this(),
                                      std::make_shared<std::string>(std::move(*credential)),
                                      master,
                                      connection,
                                      head,
                                      std::move(body),
                                      std::nullopt};
    postToMain([hooks = hooks_, request = std::move(request)]() mutable {
        hooks->dispatchRoute(std::move(request));
    });
}

void RequestHandler::serveStaticFile(const ConnectionRef& connection, const HTTPRequestHead& head) {
    // "/static/" is 8 characters long, and the caller has already matched it. "/static/app.js?v=2"
    // leaves "app.js?v=2", and the next line cuts that to "app.js".
    std::string_view rest = std::string_view(head.uri).substr(8);
    rest = rest.substr(0, rest.find('?'));
    std::string_view name = rest, extension;
    // The split is at the first dot: "app.js" gives the name "app" and the extension "js".
    if (auto dot = rest.find('.'); dot != std::string_view::npos) {
        name = rest.substr(0, dot);
        extension = rest.substr(dot + 1);
        if (name.empty()) {  // a leading dot is dropped with its empty piece
            name = extension;
            extension = {};
        }
    }
    // Serves both as the cache key and as the file name to read.
    const std::string key = std::string(name) + "." + std::string(extension);

    std::shared_ptr<const std::string> bytes;
    auto& cache = staticAssetCache();
    {
        // The lock is released before the disk is read, so a slow read holds up no other request.
        // Two requests that miss together both read the file, and the later one replaces the
        // entry.
        std::lock_guard guard(cache.lock);
        if (auto found = cache.entries.find(key); found != cache.entries.end()) {
            bytes = found->second;
        }
    }
    if (!bytes) {
        // An empty name, as in "/static/", gets 404 without touching the disk. Failed reads are
        // not cached, so a file added later is found.
        auto read = name.empty() ? std::nullopt : readWebFile(key);
        if (!read) {
            writeTextResponse("text/plain", connection, head, 404, "Not Found");
            return;
        }
        bytes = std::make_shared<const std::string>(std::move(*read));
        std::lock_guard guard(cache.lock);
        cache.entries[key] = bytes;
    }
    std::string contentType = staticContentType(extension);
    // Browsers must fetch scripts and styles each time but may keep other files for a day. Both
    // kinds still come from the memory cache here, so an edited file shows only after the cache is
    // cleared.
    if (extension == "js" || extension == "css") {
        writeNoCacheResponse(contentType, connection, head, 200, *bytes);
    } else {
        writeCachedAsset(contentType, connection, head, 200, *bytes);
    }
}

void RequestHandler::serveFavicon(const ConnectionRef& connection, const HTTPRequestHead& head) {
    auto icon = readIcon("brennix-32.png");
    // Without an icon the answer is an empty 204 instead of an error.
    if (!icon || icon->empty()) {
        writeTextResponse("text/plain", connection, head, 204, "");
        return;
    }
    writeCachedAsset("image/png", connection, head, 200, std::move(*icon));
}

// The icon is embedded as a data URL, so the client needs no second request for it; when it is
// missing or empty, the field is an empty string.
nlohmann::json RequestHandler::appInfo() {
    auto icon = readIcon("brennix-64.png");
    std::string iconURL =
        icon && !icon->empty() ? "data:image/png;base64," + common::encodeBase64(*icon) : "";
#if defined(__aarch64__)
    constexpr bool kArm64 = true;
#else
    constexpr bool kArm64 = false;
#endif
    return nlohmann::json{{"iconDataURL", iconURL},
                          {"arm64", kArm64},
                          {"networkSupported", true},
                          {"logsEnabled", UserDefaultManager::shared().boolForKey("logs")},
                          {"provisioningSupported", false},
                          {"checkpointSupported", false}};
}

void RequestHandler::serveAppInfo(const ConnectionRef& connection, const HTTPRequestHead& head) {
    std::string text;
    try {
        text =
            escapeSlashes(appInfo().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception&) {
        text = "{}";
    }
    replyJSON(connection, head, 200, text);
}

// Only the exact text "false" means false; "0", "False" and an empty value all count as true. An
// absent value stays absent, so the caller can apply its own default.
std::optional<bool> RequestHandler::parseBoolParameter(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return *value != "false";
}

// Pieces that are no number are skipped, not refused: " 1", "x" and "+3" give 1 and 3. The result
// can therefore be shorter than the input.
std::vector<std::int64_t> RequestHandler::parseIntList(const std::vector<std::string>& pieces) {
    std::vector<std::int64_t> numbers;
    for (const auto& piece : pieces) {
        if (auto number = parseDecimal(trimBlanks(piece))) numbers.push_back(*number);
    }
    return numbers;
}

// Empty pieces are dropped, so "1,,2" gives 1 and 2. An empty value gives an empty list, while an
// absent one gives nothing.
std::optional<std::vector<std::int64_t>> RequestHandler::parseIntList(
    const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    std::vector<std::string> pieces;
    std::string_view rest = *value;
    while (true) {
        auto comma = rest.find(',');
        auto piece = rest.substr(0, comma);
        if (!piece.empty()) pieces.emplace_back(piece);
        // The last piece has no comma after it, so the loop may end only once that piece has been
        // stored.
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return parseIntList(pieces);
}

// All or nothing: ["a","b"] gives two texts, [] an empty list, and ["a",1] nothing. Malformed JSON
// parses to a discarded value, which fails the array test.
std::optional<std::vector<std::string>> RequestHandler::parseJSONStringArray(
    const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    auto parsed = nlohmann::json::parse(*value, nullptr, false);
    if (!parsed.is_array()) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& element : parsed) {
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

}  // namespace brennix
