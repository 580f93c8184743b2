#include "server/routes/TemplateManagerStore.h"

#include <system_error>

#include "stores/TemplateManager.h"

namespace brennix {

TemplateManagerStore::TemplateManagerStore(BrennixManager& library)
    : store_(std::make_unique<TemplateManager>(library)) {}

TemplateManagerStore::~TemplateManagerStore() = default;

std::optional<VirtualMachineConfig> TemplateManagerStore::templateConfig(const std::string& name) {
    return store_->templateConfig(name);
}

std::optional<std::filesystem::path> TemplateManagerStore::bundleURLForTemplate(
    const std::string& name) {
    return store_->bundleURLForTemplate(name);
}

Outcome TemplateManagerStore::saveTemplateConfig(const std::string& name,
                                                 const VirtualMachineConfig& config) {
    return store_->saveTemplateConfig(name, config);
}

}  // namespace brennix
