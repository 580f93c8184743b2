#include "server/routes/TemplateManagerStore.h"

#include <system_error>

#include "stores/TemplateManager.h"

namespace brennix {

TemplateManagerStore::TemplateManagerStore(BrennixManager& library)
    : store_(std::make_unique<TemplateManager>(library)) {}

TemplateManagerStore::~TemplateManagerStore() = default;

common::StoredRead<std::optional<VirtualMachineConfig>> TemplateManagerStore::templateConfig(
    const std::string& name) {
    return store_->templateConfig(name);
}

common::StoredRead<std::optional<std::filesystem::path>>
TemplateManagerStore::bundleURLForTemplate(const std::string& name) {
    return store_->bundleURLForTemplate(name);
}

Outcome TemplateManagerStore::saveTemplateConfig(const std::string& name,
                                                 const VirtualMachineConfig& config) {
    return store_->saveTemplateConfig(name, config);
}

}  // namespace brennix
