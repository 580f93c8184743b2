/*
 * Lets route tests run a whole request inside the test process, against a library that is only
 * data in memory. SetUp builds the context, route table and hooks, then installs authentication
 * and the dispatcher on those hooks. After that, send makes a connection and a handler for the
 * request, runs the handler and drains the main queue before it collects the replies. The
 * authentication callbacks read the fixture's members when they are called, so a test may change
 * the time, sessions or machine list between requests.
 */
#include "RouteTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "common/GroupUserDefaultManager.h"
#include "core/UserDefaultManager.h"
#include "server/routes/RouteDispatch.h"

namespace brennix::test {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

common::StoredRead<std::optional<VirtualMachineConfig>>
FakeLibraryContext::Templates::templateConfig(const std::string& name) {
    // An unknown name and an entry without a configuration read alike: both give an empty
    // optional.
    auto found = entries_.find(name);
    return found == entries_.end() ? std::nullopt : found->second.config;
}

common::StoredRead<std::optional<std::filesystem::path>>
FakeLibraryContext::Templates::bundleURLForTemplate(const std::string& name) {
    auto found = entries_.find(name);
    return found == entries_.end() ? std::nullopt : found->second.bundle;
}

bool FakeLibraryContext::isLocked(const std::string& name) const { return contains(locked, name); }

std::optional<MachineState> FakeLibraryContext::machineState(const std::string& name) const {
    auto found = states.find(name);
    if (found == states.end()) return std::nullopt;
    return found->second;
}

bool FakeLibraryContext::hasSuspendState(const std::string& name) const {
    return contains(suspended, name);
}

std::shared_ptr<ServerContext::TemplateStore> FakeLibraryContext::makeTemplateManager() {
    // With no template map set the caller gets null and the counter stays put, so it counts only
    // stores really made. A store gets its own copy of the map: entries a test changes afterwards
    // show up in the next store, not in this one.
    if (!templates) return nullptr;
    ++templateStoresMade;
    return std::make_shared<Templates>(*templates);
}

common::StoredRead<VirtualMachineConfig> FakeLibraryContext::configRead(const std::string& name,
                                                                       bool quiet) {
    loads.emplace_back(name, quiet);
    return FakeServerContext::configRead(name, quiet);
}

void RouteTestEnvironment::SetUp() {
    CoreTestEnvironment::SetUp();
    // A copy taken once: a test that changes the CLI token still has the first value here to put
    // back.
    master = common::GroupUserDefaultManager::shared().cliToken();
    now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    context = std::make_shared<FakeLibraryContext>();
    table = std::make_shared<RouteTable>();
    hooks = std::make_shared<ServerHooks>();
    installAuthentication(
        *hooks,
        AuthenticationServices{[this] { return now; },
                               [this](std::string_view cookie) -> std::optional<std::string> {
                                   // The key is the full Cookie header text, not one cookie's
                                   // value. The map compares std::string keys, so the view is
                                   // copied for the search.
                                   auto found = sessions.find(std::string(cookie));
                                   if (found == sessions.end()) return std::nullopt;
                                   return found->second;
                               },
                               [this] { return listedMachines(); }});
    installRouteDispatcher(*hooks, table, context);
}

std::vector<HTTPResponse> RouteTestEnvironment::send(const std::string& method,
                                                     const std::string& uri,
                                                     const std::vector<HTTPHeader>& headers,
                                                     const std::string& body) {
    connection = std::make_shared<FakeConnection>(clientAddress);
    handler = std::make_shared<RequestHandler>(hooks);
    HTTPRequestHead head;
    head.method = method;
    head.uri = uri;
    head.headers = headers;
    handler->requestHead = head;
    // As a connection does: a request with a body is admitted on its head before the body is
    // read, and one refused there is answered without it.
    if (!body.empty() && handler->admitHead(connection) == RequestHandler::HeadAdmission::refused) {
        mainQueue.runPending();
        return connection->responses();
    }
    handler->handleRequest(connection, body);
    // Routes may queue their work on the main queue; without this drain the reply list could still
    // be empty.
    mainQueue.runPending();
    return connection->responses();
}

std::vector<HTTPResponse> RouteTestEnvironment::sendWith(
    const std::optional<std::string>& credential, const std::string& uri,
    const std::string& method) {
    std::vector<HTTPHeader> headers;
    if (credential) headers.push_back({"X-Auth-Token", *credential});
    return send(method, uri, headers);
}

void RouteTestEnvironment::recordRoute(const std::string& prefix) {
    // The prefix is captured by value because the route outlives this call. It goes into the JSON
    // text unescaped, so it must hold no quote or backslash.
    table->setRoute(prefix, [this, prefix](const RouteRequest& request) {
        routed.emplace_back(prefix, request);
        return RouteReply::json(R"({"result":"success","route":")" + prefix + "\"}");
    });
}

ScopedToken RouteTestEnvironment::makeToken(const std::string& id, std::vector<std::string> vmNames,
                                            ScopedToken::Scope scope,
                                            ScopedToken::ExtendedPermissions permissions) {
    ScopedToken token;
    token.tokenId = id;
    token.secret = "secret-" + id;
    token.label = id;
    token.vmNames = std::move(vmNames);
    token.scope = scope;
    token.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    token.extendedPermissions = permissions;
    return token;
}

ScopedToken RouteTestEnvironment::storeToken(const std::string& id,
                                             std::vector<std::string> vmNames,
                                             ScopedToken::Scope scope,
                                             ScopedToken::ExtendedPermissions permissions) {
    // Appends to the list already stored, whereas storeTokens replaces the whole list. An id that
    // is already there is not looked for here.
    auto token = makeToken(id, std::move(vmNames), scope, permissions);
    auto tokens = UserDefaultManager::shared().scopedTokens();
    tokens.push_back(token);
    storeTokens(tokens);
    return token;
}

void RouteTestEnvironment::storeTokens(const std::vector<ScopedToken>& tokens) {
    auto outcome = UserDefaultManager::shared().setScopedTokens(tokens);
    // A failed ASSERT returns from this function only, so the caller runs on with the test marked
    // failed.
    ASSERT_TRUE(outcome.success) << outcome.message;
}


}  // namespace brennix::test
