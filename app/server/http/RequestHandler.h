#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ScopedToken.h"
#include "server/http/HTTPMessage.h"
#include "server/http/ServerConnection.h"
#include "server/http/ServerHooks.h"

namespace brennix {

struct AuthenticationServices;

// The request handler of one connection: intake of its request, authentication, and the
// writers and readers that the routes answer and read requests with. Intake runs on the
// connection's event loop; work that touches the application's state is handed to the main thread
// through MainQueue and answers through the writers, which hand the response back to the loop.
class RequestHandler : public std::enable_shared_from_this<RequestHandler> {
public:
    explicit RequestHandler(std::shared_ptr<const ServerHooks> hooks);

    // The head of the request being served; absent until a head has arrived.
    std::optional<HTTPRequestHead> requestHead;
    // Body bytes collected so far.
    std::string bodyData;
    // The scoped token that authenticated the request now being handled (set by the
    // authentication slot), absent for the master token and before authentication.
    ScopedTokenRef activeScopedToken;

    // --- Intake (event loop). Runs the fixed sequence of tests on the complete request in
    // `requestHead` with `body`; every outcome is a reply or a hand-over to the main thread.
    void handleRequest(const ConnectionRef& connection, std::string body);
    // An image upload, admitted on its head alone before any body byte is read: the allowlist
    // and the authentication slot; answers the credential, or none when the refusal was written.
    std::optional<std::string> admitUpload(const ConnectionRef& connection);
    // A request with a body, on its head alone before any body byte is read: the allowlist and
    // the authentication slot, with the route, scope and machine the head names. `authorised`:
    // its credential may reach the route (the activeScopedToken is set for a scoped token; a
    // name the body gives is checked once the body is in); `refused`: the refusal was written;
    // `open`: its route answers without the request's credential, so the body decides.
    enum class HeadAdmission { authorised, refused, open };
    HeadAdmission admitHead(const ConnectionRef& connection);
    // Whether the route of `head` answers without the request's credential (pages, static
    // files, the sign-in and the routes that carry a web token of their own); every other
    // request goes to the authentication slot.
    static bool answersWithoutCredential(const HTTPRequestHead& head);
    // The path or path prefix of the route of `head` that answers without the request's
    // credential, none for a route that goes to the authentication slot.
    static std::optional<std::string_view> openRoute(const HTTPRequestHead& head);
    // The paths and path prefixes of the routes intake answers itself or hands to their own
    // main-thread slots, beside those of the route table: for the tools that walk every route.
    static std::vector<std::string> intakeRoutePaths();
    // Hands the admitted upload with its staged body to the dispatcher.
    void dispatchUpload(const ConnectionRef& connection, std::string credential,
                        ServerHooks::UploadBody upload);

    // The target that authentication and the dispatcher see: for POST "/vm/advanced-create"
    // and "/vm/patch" with a non-empty UTF-8 body, the path with the body as its query.
    static std::string effectiveURI(const HTTPRequestHead& head, std::string_view body);
    // Whether the body of a request with this head may become the query of its effective URI.
    static bool bodyMaySetQuery(const HTTPRequestHead& head);

    // Main thread: the favicon ("icons/brennix-32.png") and "/api/config".
    static void serveFavicon(const ConnectionRef& connection, const HTTPRequestHead& head);
    static void serveAppInfo(const ConnectionRef& connection, const HTTPRequestHead& head);
    // The "/api/config" object.
    static nlohmann::json appInfo();

    // Forgets every cached static file (the cache otherwise lives as long as the process).
    static void clearStaticAssetCache();

    // --- Value readers of query items and bodies.
    // Absent -> absent; exactly "false" -> false; any other text -> true.
    static std::optional<bool> parseBoolParameter(const std::optional<std::string>& value);
    // Comma-separated decimal integers (optional sign, blanks and tabs trimmed); pieces that
    // are not integers are dropped.
    static std::optional<std::vector<std::int64_t>> parseIntList(
        const std::optional<std::string>& value);
    static std::vector<std::int64_t> parseIntList(const std::vector<std::string>& pieces);
    // A JSON array of strings; anything else is absent.
    static std::optional<std::vector<std::string>> parseJSONStringArray(
        const std::optional<std::string>& value);

    // --- Writers (RequestHandler+Writers.cpp). Callable from any thread: each builds the
    // response with the request's HTTP version and hands it to the connection's event loop.
    static void writeTextResponse(std::string_view contentType, const ConnectionRef& connection,
                                  const HTTPRequestHead& head, unsigned status,
                                  std::string_view text);
    static void writeDataResponse(std::string_view contentType, const ConnectionRef& connection,
                                  unsigned status, const HTTPRequestHead& head, std::string bytes,
                                  const std::optional<std::string>& etag = std::nullopt);
    static void writeNotModified(std::string_view etag, const ConnectionRef& connection,
                                 const HTTPRequestHead& head);
    static void writeCachedAsset(std::string_view contentType, const ConnectionRef& connection,
                                 const HTTPRequestHead& head, unsigned status, std::string bytes);
    static void writeNoCacheResponse(std::string_view contentType, const ConnectionRef& connection,
                                     const HTTPRequestHead& head, unsigned status,
                                     std::string bytes);
    // Always 200; the file name loses control characters, '"' and '\'.
    static void writeAttachment(std::string_view fileName, const ConnectionRef& connection,
                                const HTTPRequestHead& head, std::string bytes);

    // The responses the writers send, without sending them.
    static HTTPResponse makeTextResponse(std::string_view contentType, const HTTPRequestHead& head,
                                         unsigned status, std::string_view text);
    static HTTPResponse makeDataResponse(std::string_view contentType, unsigned status,
                                         const HTTPRequestHead& head, std::string bytes,
                                         const std::optional<std::string>& etag);
    static HTTPResponse makeNotModified(std::string_view etag, const HTTPRequestHead& head);
    static HTTPResponse makeCachedAsset(std::string_view contentType, const HTTPRequestHead& head,
                                        unsigned status, std::string bytes);
    static HTTPResponse makeNoCacheResponse(std::string_view contentType,
                                            const HTTPRequestHead& head, unsigned status,
                                            std::string bytes);
    static HTTPResponse makeAttachment(std::string_view fileName, const HTTPRequestHead& head,
                                       std::string bytes);
    // "application/json" with a "Set-Cookie" header and no length of its own.
    static void writeJSONWithCookie(std::string_view cookie, const ConnectionRef& connection,
                                    const HTTPRequestHead& head, std::string_view body,
                                    unsigned status);
    static HTTPResponse makeJSONWithCookie(std::string_view cookie, const HTTPRequestHead& head,
                                           std::string_view body, unsigned status);

    // --- Request parameters (RequestHandler+Parameters.cpp).
    // The value of the first query item named exactly `name` of a request target.
    static std::optional<std::string> queryParameter(std::string_view name, std::string_view uri);

    // --- Dashboard pages: "web/<page>.html" read on every request, or the fallback text.
    static std::string loadDashboardPageTemplate();
    static std::string loadConsolePageTemplate();
    static std::string loadSSHPageTemplate();
    static std::string loadScreenPageTemplate();

    // --- Authentication and scope (server/access/RequestHandler+Auth.cpp), on the event loop.
    // Prefix tests of the effective URI against the master-only and the configuration-edit
    // lists.
    static bool isMasterOnlyPath(std::string_view uri);
    static bool isConfigEditPath(std::string_view uri);
    // Whether the path names no machine (the machine check is skipped).
    static bool namesNoMachine(std::string_view uri);
    // The 403 body of a machine outside the token's list:
    // {"result":"error","error":"token_scope","message":"This token is scoped to: a, b"}.
    static std::string machineScopeRefusal(const ScopedToken& token);
    // Decides the request's credential and whether it may reach its route: answers the
    // credential when admitted (setting activeScopedToken for a scoped token and recording its
    // use), or writes the refusal and answers none.
    std::optional<std::string> authenticate(const ServerHooks::AuthenticationRequest& request,
                                            const AuthenticationServices& services);
    // 401 {"result":"error","message":message}.
    static void sendUnauthorized(const ConnectionRef& connection, const HTTPRequestHead& head,
                                 std::string_view message);

private:
    void serveStaticFile(const ConnectionRef& connection, const HTTPRequestHead& head);
    // Steps that hand a request to a main-thread slot.
    bool handlePreAuthentication(const ConnectionRef& connection, const HTTPRequestHead& head,
                                 const std::string& body);
    void authenticateAndDispatch(const ConnectionRef& connection, const HTTPRequestHead& head,
                                 std::string body);
    // The allowlist check; a refused address is answered 403 and logged.
    bool addressAllowed(const ConnectionRef& connection, const HTTPRequestHead& head);
    // The allowlist and the authentication slot on the head alone; none when refused (and
    // answered).
    std::optional<std::string> authenticateHead(const ConnectionRef& connection,
                                                bool bodyPending);

    std::shared_ptr<const ServerHooks> hooks_;
};

// The prefix test of routes and access rules: byte-wise for ASCII texts, otherwise by
// extended grapheme clusters of the NFC forms (RequestHandler+Parameters.cpp).
bool stringStartsWith(std::string_view text, std::string_view prefix);

}  // namespace brennix
