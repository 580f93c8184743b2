// The route dispatcher: the hop from an admitted request to its route on the main thread, or
// the route's answer on the event loop when it has one.

#include "server/routes/RouteDispatch.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "core/LogManager.h"
#include "core/RemoteRequest.h"
#include "core/Secrets.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"
#include "server/http/ServerHooks.h"
#include "server/routes/MachineRouteSupport.h"
#include "server/routes/RouteTable.h"
#include "server/routes/RouteWork.h"

namespace brennix {

namespace {

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kLogSource = "Server";

// The token-management rows answer 403 for an error and 200 otherwise.
constexpr std::size_t kFirstTokenRow = 2;
constexpr std::size_t kLastTokenRow = 8;

std::string unknownEndpoint() { return resultMessageJSON("error", "Unknown endpoint"); }

bool hasErrorResult(const std::string& text) {
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_object()) return false;
    const auto result = parsed.find("result");
    return result != parsed.end() && *result == "error";
}

void applyTokenRowStatus(const RouteTable::Row& row, RouteReply& reply) {
    if (!reply.ownReply && row.number && *row.number >= kFirstTokenRow &&
        *row.number <= kLastTokenRow) {
        reply.status = hasErrorResult(reply.text) ? 403 : 200;
    }
}

RouteReply runRow(const RouteTable::Row& row, const RouteRequest& call) {
    try {
        RouteReply reply = row.handler(call);
        applyTokenRowStatus(row, reply);
        return reply;
    } catch (const std::exception& error) {
        LogManager::shared().log(std::string(kLogSource), LogType::error,
                                 std::string("Request handler failed: ") + error.what());
    } catch (...) {
        LogManager::shared().log(std::string(kLogSource), LogType::error,
                                 "Request handler failed with an unknown error");
    }
    return RouteReply::json(resultMessageJSON("error", "Internal error"), 500);
}

// The listed machines the route of `uri` works on: those its "name" item stands for, read as
// the routes read it (readNameList: the machine the whole text names, else each piece of a
// comma-separated list), every one for "/vm/all"; and whether the item gives a name that stands
// for no machine.
struct NamedMachines {
    std::vector<std::string> listed;
    bool unresolved = false;
};

NamedMachines machinesNamedBy(const BrennixManager& library, const RouteTable::Row& row,
                              const std::string& uri) {
    if (row.prefix == "/vm/all") return {library.items(), false};
    RouteRequest probe;
    probe.effectiveURI = uri;
    const auto name = probe.text("name");
    if (!name) return {};
    // Read as the routes read it: the machine the whole text names (a route that takes one name
    // acts on it; one that takes a list acts on it or, when the pieces name machines too,
    // refuses), else each piece.
    const auto reading = machineroutes::readNameList(&library, *name);
    NamedMachines named;
    if (reading.whole) {
        named.listed.push_back(*reading.whole);
        return named;
    }
    named.listed = reading.listedPieces;
    named.unresolved =
        reading.pieces.empty() || reading.listedPieces.size() != reading.pieces.size();
    return named;
}

// A scoped token's list was held against the name as sent; the route acts on the machine that
// name stands for. So the list is held again here against every listed machine the request
// names, resolved as the route resolves it, in the same turn of the main thread: a padded or
// differently composed spelling that the list holds cannot reach another machine. A token over
// some machines learns nothing of the others: a name that stands for no machine is refused as
// one outside its list, so that no answer tells whether a machine outside it exists.
std::optional<RouteReply> machineScopeRefusal(const RouteTable::Row& row,
                                              const RouteRequest& call) {
    const auto& token = call.activeScopedToken;
    if (!token || RequestHandler::namesNoMachine(call.effectiveURI)) return std::nullopt;
    const BrennixManager* library = machineroutes::mainLibrary();
    if (!library) return std::nullopt;
    const auto named = machinesNamedBy(*library, row, call.effectiveURI);
    const bool outside =
        (named.unresolved && !token->covers("*")) ||
        std::any_of(named.listed.begin(), named.listed.end(),
                    [&](const std::string& machine) { return !token->covers(machine); });
    if (outside) return RouteReply::json(RequestHandler::machineScopeRefusal(*token), 403);
    return std::nullopt;
}

// The answer as the dispatcher writes it: the head gives only its version.
void writeRouteReply(const ConnectionRef& connection, const HTTPRequestHead& head,
                     const RouteReply& reply) {
    HTTPRequestHead answerHead;
    answerHead.versionMajor = head.versionMajor;
    answerHead.versionMinor = head.versionMinor;
    RequestHandler::writeTextResponse(kJSON, connection, answerHead, reply.status, reply.text);
}

void runRoute(const RouteTable& table, ServerContext& context, ServerHooks::RouteRequest request) {
    RouteReply reply;
    // What the route begins and leaves running is awaited by its answer; its end, when it
    // outlasts the answer, is told to the credential that asked.
    RouteWork work(request.credential ? std::optional(secretDigest(*request.credential))
                                      : std::nullopt);
    std::weak_ptr<RequestHandler> handler = request.handler;
    // The request's parts are moved into the route's call; the answer needs only the head's
    // version and the connection, kept here.
    const ConnectionRef connection = request.connection;
    HTTPRequestHead answerHead;
    answerHead.versionMajor = request.head.versionMajor;
    answerHead.versionMinor = request.head.versionMinor;
    {
        // Alerts raised while the route runs go to the log; the flag drops on every way out.
        RemoteRequestScope remoteRequest;
        RouteRequest call;
        call.isMaster = secretDigestsEqual(
            secretDigest(request.credential ? std::string_view(*request.credential)
                                            : std::string_view()),
            knownSecretDigest(request.masterToken));
        call.effectiveURI = std::move(request.effectiveURI);
        if (request.handler) call.activeScopedToken = request.handler->activeScopedToken;
        call.handler = std::move(request.handler);
        call.credential = std::move(request.credential);
        call.masterToken = std::move(request.masterToken);
        call.connection = std::move(request.connection);
        call.head = std::move(request.head);
        call.body = std::move(request.body);
        call.upload = std::move(request.upload);
        call.context = &context;
        const RouteTable::Row* row = table.match(call.effectiveURI);
        if (!row || !row->handler) {
            reply = RouteReply::json(unknownEndpoint(), 404);
        } else if (auto refusal = machineScopeRefusal(*row, call)) {
            reply = std::move(*refusal);
        } else {
            reply = runRow(*row, call);
        }
    }
    if (reply.ownReply) return;
    work.answer(std::move(reply), [connection, answerHead, handler](const RouteReply& answer) {
        // Nothing is written on a connection that has gone meanwhile.
        if (handler.expired()) return;
        writeRouteReply(connection, answerHead, answer);
    });
}

// The event-loop side of the dispatcher: a row with a loop handler that has a valid answer is
// answered here, without the hop to the main thread and back. Nothing the dispatcher does
// around a handler is lost: the remote-request mark only routes alerts, which these answers
// raise none of.
bool answerOnLoop(const RouteTable& table, const RequestHandler& handler, const std::string& uri,
                  const ConnectionRef& connection, const HTTPRequestHead& head) {
    const RouteTable::Row* row = table.matchLoopRoute(uri);
    if (!row || !row->handler) return false;
    std::optional<RouteReply> reply;
    try {
        reply = row->loopHandler(uri, handler.activeScopedToken);
    } catch (...) {
        return false;  // the main thread answers, and reports the failure if it repeats
    }
    if (!reply || reply->ownReply) return false;
    applyTokenRowStatus(*row, *reply);
    writeRouteReply(connection, head, *reply);
    return true;
}

// A route that reads machine configurations not yet read runs once they are, so that no file
// is parsed on this thread; other requests are served meanwhile. A file changed on disk again
// before the route runs is read again, a few times at most.
void dispatchRoute(std::shared_ptr<const RouteTable> table, std::shared_ptr<ServerContext> context,
                   ServerHooks::RouteRequest request, int round = 0) {
    constexpr int kReadRounds = 3;
    BrennixManager* library = machineroutes::mainLibrary();
    const RouteTable::Row* row = table->match(request.effectiveURI);
    if (!library || !row || !row->handler || round == kReadRounds) {
        runRoute(*table, *context, std::move(request));
        return;
    }
    const auto names = machinesNamedBy(*library, *row, request.effectiveURI).listed;
    auto waiting = std::make_shared<ServerHooks::RouteRequest>(std::move(request));
    // Whether whenConfigsRead has returned: work it runs later checks the files again.
    auto returned = std::make_shared<bool>(false);
    library->whenConfigsRead(names, [table, context, waiting, returned, round] {
        if (*returned) {
            dispatchRoute(table, context, std::move(*waiting), round + 1);
        } else {
            runRoute(*table, *context, std::move(*waiting));
        }
    });
    *returned = true;
}

}  // namespace

void registerServerModeRoute(RouteTable& table) {
    table.setRoute("/settings/servermode", [](const RouteRequest& request) {
        auto& settings = UserDefaultManager::shared();
        const auto enable = request.text("enable");
        if (!enable) {
            // A setting that does not read is not the default: the answer says why.
            if (const auto error = settings.fileError()) {
                return RouteReply::json(resultMessageJSON("error", error->readFailure().message()));
            }
            // Written literally: clients compare these texts.
            return RouteReply::json(
                settings.serverMode()
                    ? R"({"result":"success","message":"Server mode is enabled.","enabled":true})"
                    : R"({"result":"success","message":"Server mode is disabled.","enabled":false})");
        }
        const auto on = request.trueFalse("enable");
        if (!on) {
            return RouteReply::json(
                resultMessageJSON("error",
                                  "Invalid 'enable' value. Use enable=true or enable=false."),
                400);
        }
        const auto stored = settings.setServerMode(*on);
        if (!stored.success) {
            return RouteReply::json(resultMessageJSON("error", stored.message));
        }
        return RouteReply::json(
            resultMessageJSON("success", *on ? "Server mode enabled." : "Server mode disabled."));
    });
}

void installRouteDispatcher(ServerHooks& hooks, std::shared_ptr<const RouteTable> table,
                            std::shared_ptr<ServerContext> context) {
    hooks.answerOnLoop = [table](const RequestHandler& handler, const std::string& uri,
                                 const ConnectionRef& connection, const HTTPRequestHead& head) {
        return answerOnLoop(*table, handler, uri, connection, head);
    };
    hooks.dispatchRoute = [table = std::move(table),
                           context = std::move(context)](ServerHooks::RouteRequest request) {
        dispatchRoute(table, context, std::move(request));
    };
}

}  // namespace brennix
