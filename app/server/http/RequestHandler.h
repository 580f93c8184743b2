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
#include "model/Checkpoint.h"
#include "model/Disk.h"
#include "model/NetworkBlockDevice.h"
#include "model/SerialPort.h"
#include "model/VirtualMachineConfig.h"
#include "server/http/HTTPMessage.h"
#include "server/http/ServerConnection.h"
#include "server/http/ServerContext.h"
#include "server/http/ServerHooks.h"

namespace brennix {

struct AdvancedCreateValues;
struct AuthenticationServices;
class BrennixManager;
class CheckpointManager;
struct PatchValues;
struct RouteRequest;
class RouteTable;
class UnlockChallenges;
class USBPassthroughAccess;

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
    // An image upload, admitted on its head alone before any body byte is read: the allowlist
    // and the authentication slot; answers the credential, or none when the refusal was written.
    std::optional<std::string> admitUpload(const ConnectionRef& connection);
    // Hands the admitted upload with its staged body to the dispatcher.
    void dispatchUpload(const ConnectionRef& connection, std::string credential,
                        ServerHooks::UploadBody upload);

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

    // --- Machine routes (server/routes/RequestHandler+VM*.cpp), main thread. Each answers the
    // reply text (status 200) unless it writes its own reply. The library is the main window's,
    // reached through DockMenu; names are compared with the library's list exactly, canonically
    // equivalent spellings being equal.

    // Run state (RequestHandler+VMLifecycle.cpp): the checks, then the main window's action
    // queued on the main queue with the source `remote`.
    static std::string handleVMStart(const OptionalText& name);
    static std::string handleVMStop(const OptionalText& name);
    static std::string handleVMShutdown(const OptionalText& name);
    static std::string handleVMPause(const OptionalText& name);
    static std::string handleVMResume(const OptionalText& name);
    static std::string handleVMSuspend(const OptionalText& name);
    static std::string handleVMRestart(const OptionalText& name);
    static std::string handleVMStatus(const OptionalText& name);
    // One machine's management.
    static std::string handleVMWebToken(const OptionalText& name);
    static std::string handleVMBalloonSet(const OptionalText& name,
                                          std::optional<std::int64_t> target);
    static std::string handleVMBalloon(const OptionalText& name);
    static std::string handleVMDisplaySet(const OptionalText& name,
                                          std::optional<std::int64_t> width,
                                          std::optional<std::int64_t> height);
    // At most the last 16 MiB of the port's log, from a line's start.
    static std::string handleVMSerialFile(const OptionalText& name,
                                          std::optional<std::int64_t> index);
    static std::string handleVMDelete(const OptionalText& name);
    static std::string handleVMClone(const OptionalText& name, const OptionalText& newName);
    static std::string handleVMRename(const OptionalText& name, const OptionalText& newName);
    // The password lock.
    static std::string handleVMUnlockChallenge(UnlockChallenges& challenges,
                                               const OptionalText& name);
    static std::string handleVMUnlock(UnlockChallenges& challenges, const OptionalText& name,
                                      const OptionalText& nonce, const OptionalText& hmac);
    static std::string handleVMLock(const OptionalText& name);

    // Information and logs (RequestHandler+VMInfo.cpp). The lists show what `token` may see.
    static std::string handleVMList(const std::optional<ScopedToken>& token);
    static std::string handleVMAll(ServerContext& context, const std::optional<ScopedToken>& token);
    static nlohmann::json vmAllEntry(ServerContext& context, const std::string& name);
    static std::string handleVMInfo(ServerContext& context, const OptionalText& name);
    static std::string handleVMStats(const OptionalText& name);
    static std::string handleVMLogs(const OptionalText& name, std::int64_t limit);
    static std::string handleVMLogsClear(const OptionalText& name);

    // The flat configuration (RequestHandler+VMConfig.cpp): the rendered object (65 members in
    // the order built) and its element renderers.
    static nlohmann::ordered_json fullConfigDictionary(const VirtualMachineConfig& config);
    static nlohmann::ordered_json diskDictionary(const Disk& disk);
    static nlohmann::ordered_json networkBlockDeviceDictionary(const NetworkBlockDevice& device);
    static std::string handleVMFullConfig(const OptionalText& name);
    static std::string handleVMPatch(ServerContext& context, const PatchValues& values);

    // Creation (RequestHandler+VMCreate.cpp).
    static std::string handleVMQuickCreate(const OptionalText& name, const OptionalText& os,
                                           std::optional<std::int64_t> cpu,
                                           std::optional<std::int64_t> memory,
                                           std::optional<std::int64_t> disk,
                                           const OptionalText& image, bool dfuRestore,
                                           bool headless);
    static std::string handleVMAdvancedCreate(const AdvancedCreateValues& values);
    static std::string handleVMDisplayResolutions();
    // A port from "mode" ("Console" or "File", else none), "theme" and "file".
    static std::optional<SerialPort> serialPortFromFields(
        std::size_t position, const std::map<std::string, std::string>& fields);
    static NetworkBlockDevice networkBlockDeviceFromFields(
        std::size_t position, const std::map<std::string, std::string>& fields);
    // The completions of a creation, on the main queue: events, or the failure's log record.
    static void quickCreateCompletion(const VirtualMachineConfig& config, const std::string& name,
                                      bool success);
    static void advancedCreateCompletion(const VirtualMachineConfig& config,
                                         const std::string& name, bool success);

    // Disks (RequestHandler+VMDisks.cpp); a present "template" item targets the template.
    static std::string handleVMDiskAdd(ServerContext& context, const OptionalText& name,
                                       const OptionalText& templateName,
                                       std::optional<std::int64_t> size,
                                       const OptionalText& interface, const OptionalText& type,
                                       const OptionalText& cacheMode, const OptionalText& syncMode,
                                       std::optional<bool> readOnly);
    static std::string handleVMDiskRemove(ServerContext& context, const OptionalText& name,
                                          const OptionalText& templateName,
                                          const OptionalText& reference);
    static std::string handleVMDiskUpdate(
        ServerContext& context, const OptionalText& name, const OptionalText& templateName,
        const OptionalText& reference, const OptionalText& interface, const OptionalText& cacheMode,
        const OptionalText& syncMode, std::optional<bool> readOnly);
    static std::string handleVMDiskList(ServerContext& context, const OptionalText& name,
                                        const OptionalText& templateName);
    static std::string handleVMDiskResize(ServerContext& context, const OptionalText& name,
                                          const OptionalText& templateName,
                                          const OptionalText& reference,
                                          std::optional<std::int64_t> size);
    static std::string handleVMDiskRelocateRecovery(ServerContext& context,
                                                    const OptionalText& name,
                                                    const OptionalText& templateName,
                                                    const OptionalText& reference);

    // Optical drives, serial ports and network block devices (RequestHandler+VMDevices.cpp).
    static std::string handleVMCDAdd(ServerContext& context, const OptionalText& name,
                                     const OptionalText& templateName, const OptionalText& image,
                                     const OptionalText& interface);
    static std::string handleVMCDRemove(ServerContext& context, const OptionalText& name,
                                        const OptionalText& templateName,
                                        const OptionalText& reference);
    static std::string handleVMCDUpdate(ServerContext& context, const OptionalText& name,
                                        const OptionalText& templateName,
                                        const OptionalText& reference, const OptionalText& image,
                                        const OptionalText& interface);
    static std::string handleVMCDList(ServerContext& context, const OptionalText& name,
                                      const OptionalText& templateName);
    static std::string handleVMSerialAdd(ServerContext& context, const OptionalText& name,
                                         const OptionalText& templateName, const OptionalText& mode,
                                         const OptionalText& theme, const OptionalText& file);
    static std::string handleVMSerialRemove(ServerContext& context, const OptionalText& name,
                                            const OptionalText& templateName,
                                            const OptionalText& reference);
    static std::string handleVMSerialUpdate(ServerContext& context, const OptionalText& name,
                                            const OptionalText& templateName,
                                            const OptionalText& reference, const OptionalText& mode,
                                            const OptionalText& theme, const OptionalText& file);
    static std::string handleVMSerialList(ServerContext& context, const OptionalText& name,
                                          const OptionalText& templateName);
    static std::string handleVMNBDAdd(ServerContext& context, const OptionalText& name,
                                      const OptionalText& templateName, const OptionalText& url,
                                      const OptionalText& interface, std::optional<bool> readOnly,
                                      const OptionalText& syncMode,
                                      std::optional<std::int64_t> timeout);
    static std::string handleVMNBDRemove(ServerContext& context, const OptionalText& name,
                                         const OptionalText& templateName,
                                         const OptionalText& reference);
    static std::string handleVMNBDUpdate(ServerContext& context, const OptionalText& name,
                                         const OptionalText& templateName,
                                         const OptionalText& reference, const OptionalText& url,
                                         const OptionalText& interface,
                                         std::optional<bool> readOnly, const OptionalText& syncMode,
                                         std::optional<std::int64_t> timeout);
    static std::string handleVMNBDList(ServerContext& context, const OptionalText& name,
                                       const OptionalText& templateName);

    // Network adapters and port forwarding (RequestHandler+VMNetwork.cpp).
    static std::string handleVMNetworkList(ServerContext& context, const OptionalText& name,
                                           const OptionalText& templateName);
    static std::string handleVMNetworkAdd(ServerContext& context, const OptionalText& name,
                                          const OptionalText& templateName,
                                          const OptionalText& type, const OptionalText& mac,
                                          std::optional<std::int64_t> ipSuffix);
    static std::string handleVMNetworkUpdate(ServerContext& context, const OptionalText& name,
                                             const OptionalText& templateName,
                                             const OptionalText& net, const OptionalText& type,
                                             const OptionalText& mac,
                                             std::optional<std::int64_t> ipSuffix);
    static std::string handleVMNetworkRemove(ServerContext& context, const OptionalText& name,
                                             const OptionalText& templateName,
                                             const OptionalText& net);
    static std::string handleVMNetworkPFList(ServerContext& context, const OptionalText& name,
                                             const OptionalText& templateName,
                                             const OptionalText& net);
    static std::string handleVMNetworkPFAdd(ServerContext& context, const OptionalText& name,
                                            const OptionalText& templateName,
                                            const OptionalText& net,
                                            std::optional<std::int64_t> hostPort,
                                            std::optional<std::int64_t> guestPort,
                                            const OptionalText& protocol,
                                            const OptionalText& ruleName);
    static std::string handleVMNetworkPFRemove(ServerContext& context, const OptionalText& name,
                                               const OptionalText& templateName,
                                               const OptionalText& net, const OptionalText& rule);

    // USB passthrough (RequestHandler+VMUSB.cpp). Attach and detach write their replies
    // themselves: refusals at once, the outcome from the run-time manager's completion, and a
    // failure when none came within 30 seconds.
    struct PendingReply {
        ConnectionRef connection;
        HTTPRequestHead head;
        // Expired once the connection has gone; then nothing is written.
        std::weak_ptr<RequestHandler> handler;
    };
    static void sendAsyncError(std::string_view message, const PendingReply& reply);
    static std::string handleVMUSBList(USBPassthroughAccess& usb, const OptionalText& name);
    static void handleVMUSBAttach(USBPassthroughAccess& usb, const OptionalText& name,
                                  const OptionalText& index, const PendingReply& reply);
    static void handleVMUSBDetach(USBPassthroughAccess& usb, const OptionalText& name,
                                  const OptionalText& index, const PendingReply& reply);

    // Checkpoint tasks (RequestHandler+CheckpointTasks.cpp): the store's operation runs on a
    // worker, then its tail on the main thread (a failure is logged under the machine's name).
    static void checkpointCreateTask(std::shared_ptr<CheckpointManager> checkpoints,
                                     const std::string& checkpointName, const std::string& notes,
                                     const std::string& vmName);
    static void checkpointRestoreTask(const std::string& vmName,
                                      std::shared_ptr<CheckpointManager> checkpoints,
                                      const Checkpoint& checkpoint);
    static void checkpointDeleteTask(std::shared_ptr<CheckpointManager> checkpoints,
                                     const std::string& vmName);
    static void checkpointTaskFinish(const std::string& vmName, const std::string& message,
                                     bool failed);
    static void checkpointRestoreTaskFinish(BrennixManager& library, const std::string& vmName,
                                            const std::string& message, bool failed);

private:
    void serveStaticFile(const ConnectionRef& connection, const HTTPRequestHead& head);
    // Steps that hand a request to a main-thread slot.
    bool handlePreAuthentication(const ConnectionRef& connection, const HTTPRequestHead& head,
                                 const std::string& body);
    void authenticateAndDispatch(const ConnectionRef& connection, const HTTPRequestHead& head,
                                 std::string body);
    // The allowlist check; a refused address is answered 403 and logged.
    bool addressAllowed(const ConnectionRef& connection, const HTTPRequestHead& head);

    std::shared_ptr<const ServerHooks> hooks_;
};

// The prefix test of routes and access rules: byte-wise for ASCII texts, otherwise by
// extended grapheme clusters of the NFC forms (RequestHandler+Parameters.cpp).
bool stringStartsWith(std::string_view text, std::string_view prefix);

}  // namespace brennix
