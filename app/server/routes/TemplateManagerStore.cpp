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
    const auto bundle = store_->bundleURLForTemplate(name);
    std::error_code error;
    const bool hasBundle = bundle && std::filesystem::is_directory(*bundle, error);
    // The store reports a missing template or bundle itself and then writes nothing.
    store_->saveTemplateConfig(name, config);
    if (!bundle) return Outcome::failure("No Template found for " + name);
    if (!hasBundle) return Outcome::failure("No Template bundle found for " + name);
    return Outcome::ok();
}

}  // namespace brennix
