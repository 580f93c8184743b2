#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/UUID.h"
#include "core/ScopedToken.h"
#include "model/Disk.h"
#include "server/http/HTTPMessage.h"
#include "server/http/ServerConnection.h"
#include "server/http/ServerContext.h"
#include "server/http/ServerHooks.h"

namespace brennix {

struct AdvancedCreateValues;
struct AuthenticationServices;
struct PatchValues;
struct RouteRequest;
class RouteTable;

// The request handler of one connection: intake of its request, and the home of the writers
// and of the shared request helpers that every route uses. Intake runs on the connection's
// event loop; work that touches the application's state is handed to the main thread through
// MainQueue and answers through the writers, which hand the response back to the loop.
class RequestHandler : public std::enable_shared_from_this<RequestHandler> {
public:
    explicit RequestHandler(std::shared_ptr<const ServerHooks> hooks);

    // The head of the request being served; absent until a head has arrived.
    std::optional<HTTPRequestHead> requestHead;
    // Body bytes collected so far.
    std::string bodyData;
    // The scoped token that authenticated the request now being handled (set by the
    // authentication slot), absent for the master token and before authentication.
    std::optional<ScopedToken> activeScopedToken;

    // --- Intake (event loop). Runs the fixed sequence of tests on the complete request in
    // `requestHead` with `body`; every outcome is a reply or a hand-over to the main thread.
    void handleRequest(const ConnectionRef& connection, std::string body);

    // The target that authentication and the dispatcher see: for POST "/vm/advanced-create"
    // and "/vm/patch" with a non-empty UTF-8 body, the path with the body as its query.
    static std::string effectiveURI(const HTTPRequestHead& head, std::string_view body);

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
                                  unsigned status, const HTTPRequestHead& head,
                                  std::string bytes,
                                  const std::optional<std::string>& etag = std::nullopt);
    static void writeNotModified(std::string_view etag, const ConnectionRef& connection,
                                 const HTTPRequestHead& head);
    static void writeCachedAsset(std::string_view contentType, const ConnectionRef& connection,
                                 const HTTPRequestHead& head, unsigned status, std::string bytes);
    static void writeNoCacheResponse(std::string_view contentType,
                                     const ConnectionRef& connection,
                                     const HTTPRequestHead& head, unsigned status,
                                     std::string bytes);
    // Always 200; the file name loses control characters, '"' and '\'.
    static void writeAttachment(std::string_view fileName, const ConnectionRef& connection,
                                const HTTPRequestHead& head, std::string bytes);

    // The responses the writers send, without sending them.
    static HTTPResponse makeTextResponse(std::string_view contentType,
                                         const HTTPRequestHead& head, unsigned status,
                                         std::string_view text);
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
    // "application/json" with a "Set-Cookie" header and no length of its own
    // (server/access/RequestHandler+Session.cpp).
    static void writeJSONWithCookie(std::string_view cookie, const ConnectionRef& connection,
                                    const HTTPRequestHead& head, std::string_view body,
                                    unsigned status);
    static HTTPResponse makeJSONWithCookie(std::string_view cookie, const HTTPRequestHead& head,
                                           std::string_view body, unsigned status);

    // {"name": name, "result": ..., "message": ...} of one machine's answer text.
    static std::map<std::string, std::string> batchResultEntry(
        const std::string& name, const std::function<std::string(const std::string&)>& producer);
    // "Disk 1 (3.2 / 64 GB, VirtIo, Dynamic)"; `allocatedSizes` as allocatedDiskSizes gives.
    static std::string diskSummaryLine(
        const Disk& disk, const std::map<common::UUID, std::int64_t>& allocatedSizes);

    // --- Request parameters and the response envelope (RequestHandler+Parameters.cpp).
    // The value of the first query item named exactly `name` of a request target.
    static std::optional<std::string> queryParameter(std::string_view name, std::string_view uri);
    // {"result":…,"message":…}, "/" written "\/".
    static std::string resultMessageJSON(std::string_view result, std::string_view message);
    // {"result": result, key: items}: members sorted at every depth, "/" written "\/"; the
    // "Failed to serialize response" envelope when an item holds a NaN or infinite number.
    static std::string listResultJSON(std::string_view result, std::string_view key,
                                      const std::vector<nlohmann::json>& items);
    // The comma-separated machine names of `names` (pieces trimmed of spaces, tabs and the other
    // space separators; empty pieces dropped): "Missing VM name" when none is left, the
    // operation's own answer for one name, {"results": [...]} of batchResultEntry for several.
    static std::string runForNameList(
        const std::optional<std::string>& names,
        const std::function<std::string(const std::string&)>& operation);
    // "None", or the diskSummaryLine of each disk joined by "; ".
    static std::string disksSummary(const std::vector<Disk>& disks,
                                    const std::filesystem::path& directory);
    // The "webhookUrls" item read as a JSON array of texts; empty for anything else.
    static std::vector<std::string> webhookUrlsParameter(std::string_view uri);

    // Validators of enumeration texts: absent when the value is absent or one of the
    // enumeration's texts, otherwise the error envelope "Invalid '<parameter>' value '<value>'.
    // Allowed values: …" to answer as it is.
    using ValidationResult = std::optional<std::string>;
    using OptionalText = std::optional<std::string>;
    static ValidationResult parseDiskInterface(const OptionalText& value, std::string_view name);
    static ValidationResult parseDiskType(const OptionalText& value, std::string_view name);
    static ValidationResult parseCacheMode(const OptionalText& value, std::string_view name);
    static ValidationResult parseSyncMode(const OptionalText& value, std::string_view name);
    static ValidationResult parsePortForwardProtocol(const OptionalText& value,
                                                     std::string_view name);
    static ValidationResult parseCDInterface(const OptionalText& value, std::string_view name);
    static ValidationResult parseSerialMode(const OptionalText& value, std::string_view name);
    static ValidationResult parseSerialTheme(const OptionalText& value, std::string_view name);
    static ValidationResult parseDistro(const OptionalText& value, std::string_view name);
    static ValidationResult parseSleepBehavior(const OptionalText& value, std::string_view name);
    static ValidationResult parseShutdownBehavior(const OptionalText& value,
                                                  std::string_view name);
    static ValidationResult parseWindowCloseBehavior(const OptionalText& value,
                                                     std::string_view name);
    static ValidationResult parseAutoSnapshotType(const OptionalText& value,
                                                  std::string_view name);
    static ValidationResult parseInputDeviceType(const OptionalText& value,
                                                 std::string_view name);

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
    // Decides the request's credential and whether it may reach its route: answers the
    // credential when admitted (setting activeScopedToken for a scoped token and recording its
    // use), or writes the refusal and answers none.
    std::optional<std::string> authenticate(const ServerHooks::AuthenticationRequest& request,
                                            const AuthenticationServices& services);
    // 401 {"result":"error","message":message}.
    static void sendUnauthorized(const ConnectionRef& connection, const HTTPRequestHead& head,
                                 std::string_view message);

    // --- The route dispatcher (server/routes/RequestHandler+Dispatch.cpp), main thread. Runs
    // the matching route with the remote-request flag set and writes its reply.
    static void dispatchRoute(const RouteTable& table, ServerContext& context,
                              const ServerHooks::RouteRequest& request);

    // --- Loading a configuration for a change (server/routes/RequestHandler+ConfigLoad.cpp).
    struct ConfigLoad {
        VirtualMachineConfig config;
        std::filesystem::path bundleURL;
        bool isTpl = false;
        // The store the template was loaded from; present for templates only.
        std::shared_ptr<ServerContext::TemplateStore> tplMgr;
        std::string identifier;
    };
    struct ConfigLoadError {
        // The error envelope to answer as it is.
        std::string response;
    };
    // The machine named `name`, or the template named `templateName` when that item is present
    // (even empty), checked and loaded for a change. Main thread.
    static std::variant<ConfigLoad, ConfigLoadError> loadConfigForChange(
        ServerContext& context, const OptionalText& name, const OptionalText& templateName,
        bool requireStopped);

    // --- Creation and patch items (server/routes/RequestHandler+CreatePatchParameters.cpp).
    // The values, or the error envelope to answer.
    static std::variant<AdvancedCreateValues, std::string> readAdvancedCreateValues(
        const RouteRequest& request);
    static std::variant<PatchValues, std::string> readPatchValues(const RouteRequest& request);

private:
    void serveStaticFile(const ConnectionRef& connection, const HTTPRequestHead& head);
    // Steps that hand a request to a main-thread slot.
    bool handlePreAuthentication(const ConnectionRef& connection, const HTTPRequestHead& head,
                                 const std::string& body);
    void authenticateAndDispatch(const ConnectionRef& connection, const HTTPRequestHead& head,
                                 std::string body);

    std::shared_ptr<const ServerHooks> hooks_;
};

// The prefix test of routes and access rules: byte-wise for ASCII texts, otherwise by
// extended grapheme clusters of the NFC forms (RequestHandler+Parameters.cpp).
bool stringStartsWith(std::string_view text, std::string_view prefix);

}  // namespace brennix
