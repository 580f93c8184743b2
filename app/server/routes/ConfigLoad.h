#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "model/VirtualMachineConfig.h"
#include "server/http/ServerContext.h"
#include "server/routes/RouteRequest.h"

namespace brennix {

// A machine's or a template's configuration loaded for a change.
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

// The template named `templateName` loaded for a change through a store made for the request:
// `notFound` for a template that is not listed, or why the template list or the template's
// configuration did not read (naming the file).
std::variant<ConfigLoad, ConfigLoadError> loadTemplateForChange(ServerContext& context,
                                                                const std::string& templateName,
                                                                const std::string& notFound);

// The machine named `name`, or the template named `templateName` when that item is present
// (even empty), checked and loaded for a change. Main thread.
std::variant<ConfigLoad, ConfigLoadError> loadConfigForChange(ServerContext& context,
                                                              const OptionalText& name,
                                                              const OptionalText& templateName,
                                                              bool requireStopped);

}  // namespace brennix
