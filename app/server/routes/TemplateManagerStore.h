#pragma once

#include <memory>

#include "server/http/ServerContext.h"

namespace brennix {

class BrennixManager;
class TemplateManager;

// The template store a route works through: a TemplateManager made for the request over the
// library, so that it reads the template list as it is now.
class TemplateManagerStore : public ServerContext::TemplateStore {
public:
    explicit TemplateManagerStore(BrennixManager& library);
    ~TemplateManagerStore() override;

    common::StoredRead<std::optional<VirtualMachineConfig>> templateConfig(
        const std::string& name) override;
    common::StoredRead<std::optional<std::filesystem::path>> bundleURLForTemplate(
        const std::string& name) override;
    std::optional<common::UUID> templateIdentifier(const std::string& name) override;
    // Refuses a template that is not listed or whose bundle is missing ("No Template found for
    // <name>", "No Template bundle found for <name>"); otherwise the store writes the
    // configuration and reports its own failures.
    ConfigStamp templateConfigStamp(const std::string& name) override;
    Outcome saveTemplateConfig(const std::string& name, const VirtualMachineConfig& config,
                               const ConfigStamp& read) override;

private:
    std::unique_ptr<TemplateManager> store_;
};

}  // namespace brennix
