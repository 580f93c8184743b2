// Authentication and token scope: which credential a request presents and whether its token
// may reach the requested path and machine. Runs on the connection's event loop.

#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <nlohmann/json.hpp>

#include "core/MachineNames.h"
#include "core/Secrets.h"
#include "core/UserDefaultManager.h"
#include "server/access/AccessRules.h"
#include "server/access/AuthenticationServices.h"
#include "server/access/Clock.h"
#include "server/access/SessionManager.h"
#include "server/http/JSONEnvelope.h"
#include "server/http/RequestHandler.h"
#include "server/routes/MachineRouteSupport.h"

namespace brennix {

namespace {

constexpr std::string_view kJSON = "application/json";

template <std::size_t N>
bool startsWithAny(std::string_view uri, const std::array<std::string_view, N>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [uri](std::string_view prefix) { return stringStartsWith(uri, prefix); });
}

bool holdsEveryMachine(const ScopedToken& token) {
    return std::find(token.vmNames.begin(), token.vmNames.end(), "*") != token.vmNames.end();
}

bool isAdminOverEveryMachine(const ScopedToken& token) {
    return token.scope == ScopedToken::Scope::admin && holdsEveryMachine(token);
}

// Whether an admin token over every machine reaches the path through its permissions.
bool coveredByExtendedPermissions(const ScopedToken& token, std::string_view uri) {
    if (!isAdminOverEveryMachine(token)) return false;
    const auto& granted = token.extendedPermissions;
    return startsWithAny(uri, access::kCreationPrefixes) ||
           (granted.templates && startsWithAny(uri, access::kTemplatePermissionPrefixes)) ||
           (granted.images && startsWithAny(uri, access::kImagePermissionPrefixes)) ||
           (granted.networks && startsWithAny(uri, access::kNetworkPermissionPrefixes));
}

// {"result":"error","error":"token_scope","message":message}.
std::string scopeRefusal(const std::string& message) {
    nlohmann::ordered_json body;
    body["result"] = "error";
    body["error"] = "token_scope";
    body["message"] = message;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void refuseScope(const ServerHooks::AuthenticationRequest& request, const std::string& message) {
    RequestHandler::writeTextResponse(kJSON, request.connection, request.head, 403,
                                      scopeRefusal(message));
}

constexpr std::string_view kMasterOnly = "This endpoint requires the master token.";

// The credential a head presents (the header's, replaced by the token of a valid dashboard
// session) and the stored token it is; the refusal when it is neither the master token nor a
// stored token that is active and has not expired.
struct PresentedCredential {
    std::string text;
    ScopedTokenRef token;  // none for the master token
    std::string_view refusal;          // empty when the credential admits requests
};

PresentedCredential presentedCredential(const HTTPRequestHead& head, const std::string& masterToken,
                                        const AuthenticationServices& services,
                                        std::chrono::system_clock::time_point now) {
    PresentedCredential presented;
    presented.text = head.firstHeader("X-Auth-Token").value_or("");
    if (auto cookie = head.firstHeader("Cookie"); cookie && services.sessionSecret) {
        if (auto secret = services.sessionSecret(*cookie)) presented.text = std::move(*secret);
    }
    // No credential, or an empty one, equals nothing, whatever is stored.
    if (presented.text.empty()) {
        presented.refusal = "Unauthorized: Invalid or missing X-Auth-Token.";
        return presented;
    }
    // The credential is hashed once, for the master token and for the stored tokens.
    const SecretDigest digest = secretDigest(presented.text);
    if (!masterToken.empty() && secretDigestsEqual(digest, knownSecretDigest(masterToken))) {
        return presented;
    }
    presented.token = UserDefaultManager::shared().storedTokenForDigest(digest);
    if (!presented.token) {
        presented.refusal = "Unauthorized: Invalid or missing X-Auth-Token.";
    } else if (presented.token->isExpired(now)) {
        presented.refusal = "Token has expired.";
    } else if (!presented.token->isActive) {
        presented.refusal = "Token is disabled.";
    }
    return presented;
}

// Why a scoped token's request with a body may not go on to its body: the target names no
// machine, a name no listed machine stands for (by the one rule), or a machine outside the
// token's list. A name the body would give is not known yet, so the target must name it.
std::optional<std::pair<unsigned, std::string>> unreachableMachine(
    const ScopedToken& token, const std::optional<std::string>& name,
    const AuthenticationServices& services) {
    if (!name || name->empty()) {
        return std::pair{400u, resultMessageJSON("error",
                                                 "Missing VM name: a request with a body names "
                                                 "its VM in the request's target")};
    }
    const auto listed =
        services.listedMachines ? services.listedMachines() : std::vector<std::string>();
    const auto match = matchListedMachine(listed, *name);
    // A token over some machines learns nothing of the others: a name that stands for none of
    // its machines is refused as one outside its list, whether a machine has it or not.
    if (!holdsEveryMachine(token) && (!match.machine || !token.covers(*match.machine))) {
        return std::pair{403u, RequestHandler::machineScopeRefusal(token)};
    }
    if (!match.machine) {
        return std::pair{404u,
                         resultMessageJSON("error", machineroutes::missingMachineMessage(listed,
                                                                                        *name))};
    }
    return std::nullopt;
}

std::chrono::system_clock::time_point servicesNow(const AuthenticationServices& services) {
    return services.now ? services.now() : std::chrono::system_clock::now();
}

}  // namespace

bool RequestHandler::isMasterOnlyPath(std::string_view uri) {
    return startsWithAny(uri, access::kMasterOnlyPrefixes);
}

bool RequestHandler::isConfigEditPath(std::string_view uri) {
    return startsWithAny(uri, access::kConfigEditPrefixes);
}

bool RequestHandler::namesNoMachine(std::string_view uri) {
    if (startsWithAny(uri, access::kMachinelessPrefixes)) return true;
    // The image list itself, with or without a query, but nothing below it.
    const auto& list = access::kImageListPrefix;
    return uri.substr(0, list.size()) == list &&
           (uri.size() == list.size() || uri[list.size()] != '/');
}

std::string RequestHandler::machineScopeRefusal(const ScopedToken& token) {
    return scopeRefusal("This token is scoped to: " + boost::algorithm::join(token.vmNames, ", "));
}

void RequestHandler::sendUnauthorized(const ConnectionRef& connection, const HTTPRequestHead& head,
                                      std::string_view message) {
    nlohmann::ordered_json body;
    body["result"] = "error";
    body["message"] = std::string(message);
    writeTextResponse(kJSON, connection, head, 401,
                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string> RequestHandler::authenticate(
    const ServerHooks::AuthenticationRequest& request, const AuthenticationServices& services) {
    const HTTPRequestHead& head = request.head;
    const std::string& uri = request.effectiveURI;

    const auto now = servicesNow(services);
    auto presented = presentedCredential(head, request.masterToken, services, now);
    if (!presented.refusal.empty()) {
        sendUnauthorized(request.connection, head, presented.refusal);
        return std::nullopt;
    }
    std::string& credential = presented.text;
    auto& token = presented.token;
    if (!token) return credential;
    auto& settings = UserDefaultManager::shared();

    if (isMasterOnlyPath(uri) && !coveredByExtendedPermissions(*token, uri)) {
        refuseScope(request, std::string(kMasterOnly));
        return std::nullopt;
    }
    // On a head whose body may still become the query, the items the query names are checked
    // once the body is in.
    const bool queryPending = request.bodyPending && bodyMaySetQuery(head);
    // A template item, even an empty one, makes the route work on a template.
    if (!queryPending && queryParameter("template", uri) &&
        !(isAdminOverEveryMachine(*token) && token->extendedPermissions.templates)) {
        refuseScope(request, std::string(kMasterOnly));
        return std::nullopt;
    }

    if (!namesNoMachine(uri)) {
        // The name as sent; the dispatcher checks the machine it stands for again (one rule,
        // MachineRouteSupport's listedName) before the route acts on it.
        const auto name = queryParameter("name", uri);
        if (!queryPending && !token->covers(name.value_or(""))) {
            writeTextResponse(kJSON, request.connection, request.head, 403,
                              machineScopeRefusal(*token));
            return std::nullopt;
        }
        if (token->scope != ScopedToken::Scope::admin && isConfigEditPath(uri)) {
            refuseScope(request, "Operator tokens cannot edit VM configuration.");
            return std::nullopt;
        }
        // Nothing of a body is kept for a machine the token cannot reach: the machine is found
        // on the head (routes reached through the extended permissions name new machines, or
        // none; a template's route names a template, which a token with the templates
        // permission reaches, and whose body may name it).
        const bool mayNameATemplate =
            queryParameter("template", uri) ||
            (queryPending && !name && isAdminOverEveryMachine(*token) &&
             token->extendedPermissions.templates);
        if (request.bodyPending && !isMasterOnlyPath(uri) && !mayNameATemplate) {
            if (auto refusal = unreachableMachine(*token, name, services)) {
                writeTextResponse(kJSON, request.connection, request.head, refusal->first,
                                  refusal->second);
                return std::nullopt;
            }
        }
    }

    if (!request.bodyPending) {
        settings.recordScopedTokenUse(token->tokenId, request.clientAddress, now);
    }
    activeScopedToken = std::move(token);
    return credential;
}

AuthenticationServices makeAuthenticationServices(
    const AccessClock& clock, SessionManager& sessions,
    std::function<std::vector<std::string>()> listedMachines) {
    return AuthenticationServices{
        [&clock] { return clock.now(); },
        [&sessions](std::string_view cookieHeader) -> std::optional<std::string> {
            const auto id = SessionManager::sessionIDFromCookieHeader(cookieHeader);
            if (!id) return std::nullopt;
            auto session = sessions.validateSession(*id);
            if (!session) return std::nullopt;
            return std::move(session->tokenSecret);
        },
        std::move(listedMachines)};
}

void installAuthentication(ServerHooks& hooks, AuthenticationServices services) {
    hooks.authenticate = [services = std::move(services)](
                             RequestHandler& handler,
                             const ServerHooks::AuthenticationRequest& request) {
        return handler.authenticate(request, services);
    };
}

}  // namespace brennix
