#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ScopedToken.h"
#include "server/access/AuthenticationServices.h"
#include "server/http/HTTPTestSupport.h"
#include "server/http/RequestHandler.h"
#include "server/routes/RouteTable.h"
#include "support/CoreTestEnvironment.h"
#include "support/CurlQuery.h"

namespace brennix::test {

// A library of machines and templates for the configuration loader and the routes.
class FakeLibraryContext : public FakeServerContext {
public:
    struct Template {
        std::optional<VirtualMachineConfig> config;
        std::optional<std::filesystem::path> bundle;
    };
    class Templates : public TemplateStore {
    public:
        explicit Templates(std::map<std::string, Template> entries)
            : entries_(std::move(entries)) {}
        common::StoredRead<std::optional<VirtualMachineConfig>> templateConfig(
            const std::string& name) override;
        common::StoredRead<std::optional<std::filesystem::path>> bundleURLForTemplate(
            const std::string& name) override;

    private:
        std::map<std::string, Template> entries_;
    };

    std::vector<std::string> names;
    std::vector<std::string> locked;
    std::map<std::string, MachineState> states;
    std::vector<std::string> suspended;
    std::filesystem::path folder = "/library";
    // Absent: templates are not available.
    std::optional<std::map<std::string, Template>> templates;
    std::vector<std::string> sources{"Default (NAT)", "br0"};
    // Every configRead call: (name, quiet).
    std::vector<std::pair<std::string, bool>> loads;
    int templateStoresMade = 0;

    std::vector<std::string> items() const override { return names; }
    bool isLocked(const std::string& name) const override;
    std::optional<MachineState> machineState(const std::string& name) const override;
    bool hasSuspendState(const std::string& name) const override;
    std::optional<std::filesystem::path> bundlesFolder() const override { return folder; }
    std::shared_ptr<TemplateStore> makeTemplateManager() override;
    common::StoredRead<std::vector<std::string>> networkSourceNames() const override {
        return sources;
    }
    common::StoredRead<VirtualMachineConfig> configRead(const std::string& name,
                                                        bool quiet) override;
};

// The whole road of a REST request in-process: intake on a fake connection, authentication
// and the dispatcher filled in, a route table the test fills, the main queue drained by hand.
class RouteTestEnvironment : public CoreTestEnvironment {
protected:
    void SetUp() override;

    // Sends one request and drains the main queue; answers what the connection received.
    std::vector<HTTPResponse> send(const std::string& method, const std::string& uri,
                                   const std::vector<HTTPHeader>& headers = {},
                                   const std::string& body = {});
    // The same with the credential in "X-Auth-Token" (none: no header).
    std::vector<HTTPResponse> sendWith(const std::optional<std::string>& credential,
                                       const std::string& uri, const std::string& method = "GET");
    // A route that records the request and answers {"result":"success","route":prefix}.
    void recordRoute(const std::string& prefix);

    // Stores a token with the secret "secret-" + id.
    ScopedToken storeToken(const std::string& id, std::vector<std::string> vmNames,
                           ScopedToken::Scope scope = ScopedToken::Scope::operator_,
                           ScopedToken::ExtendedPermissions permissions = {});
    void storeTokens(const std::vector<ScopedToken>& tokens);
    static ScopedToken makeToken(const std::string& id, std::vector<std::string> vmNames,
                                 ScopedToken::Scope scope = ScopedToken::Scope::operator_,
                                 ScopedToken::ExtendedPermissions permissions = {});

    std::string master;
    std::chrono::system_clock::time_point now;
    std::shared_ptr<FakeLibraryContext> context;
    // The listed machines authentication sees, as the application's sees its library's.
    std::function<std::vector<std::string>()> listedMachines = [this] { return context->items(); };
    std::shared_ptr<RouteTable> table;
    std::shared_ptr<ServerHooks> hooks;
    std::shared_ptr<FakeConnection> connection;
    // The last request's handler, alive until the next request: a route that answers later
    // writes to its connection until then.
    std::shared_ptr<RequestHandler> handler;
    // Cookie header text to the secret of its valid session.
    std::map<std::string, std::string> sessions;
    // The requests the recording routes got, with the prefix they were registered on.
    std::vector<std::pair<std::string, RouteRequest>> routed;
    std::string clientAddress = "192.168.1.20";
};


}  // namespace brennix::test
