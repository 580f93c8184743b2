#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/MachineLocks.h"
#include "library/ConfigStamp.h"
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
    // A template loaded for a change is busy (MachineLocks) while any copy of the load lives,
    // and the route's thread works under that mark.
    std::shared_ptr<const MachineOperation> busy = nullptr;
    // The stamp of the stored configuration, taken before it was read: the save is refused when
    // the stored one changed since.
    ConfigStamp stamp = {};
};
struct ConfigLoadError {
    // The error envelope to answer as it is.
    std::string response;
};

// The template named `templateName` loaded for a change through a store made for the request:
// `notFound` for a template that is not listed, or why the template list or the template's
// configuration did not read (naming the file). With `busyWith`, the template is marked busy
// with it before it is read, for as long as the load lives; a busy template is refused at once
// ("Template '<name>' is busy: <operation>"). Main thread.
std::variant<ConfigLoad, ConfigLoadError> loadTemplateForChange(
    ServerContext& context, const std::string& templateName, const std::string& notFound,
    std::optional<std::string_view> busyWith = MachineLocks::kSavingConfiguration);

// The machine named `name`, or the template named `templateName` when that item is present
// (even empty), checked and loaded for a change. A template is held busy for the change when
// `requireStopped` says the load is for one (loadTemplateForChange). Main thread.
std::variant<ConfigLoad, ConfigLoadError> loadConfigForChange(ServerContext& context,
                                                              const OptionalText& name,
                                                              const OptionalText& templateName,
                                                              bool requireStopped);

}  // namespace brennix
