/*
 * Lets routes reach the template library through the ServerContext::TemplateStore interface. Calls
 * go on to the one TemplateManager made in the constructor, and their results come back unchanged,
 * except that the identifier is picked out of the whole record. For a save, the caller also hands
 * over a ConfigStamp, the type that templateConfigStamp answers.
 */
#include "server/routes/TemplateManagerStore.h"

#include <system_error>

#include "stores/TemplateManager.h"

namespace brennix {

TemplateManagerStore::TemplateManagerStore(BrennixManager& library)
    : store_(std::make_unique<TemplateManager>(library)) {}

// Defaulted here because destroying the unique_ptr needs the complete TemplateManager, which the
// header only declares.
TemplateManagerStore::~TemplateManagerStore() = default;

common::StoredRead<std::optional<VirtualMachineConfig>> TemplateManagerStore::templateConfig(
    const std::string& name) {
    return store_->templateConfig(name);
}

common::StoredRead<std::optional<std::filesystem::path>>
TemplateManagerStore::bundleURLForTemplate(const std::string& name) {
    return store_->bundleURLForTemplate(name);
}

std::optional<common::UUID> TemplateManagerStore::templateIdentifier(const std::string& name) {
    const auto found = store_->namedTemplate(name);
    // A list that did not read and a name that is not listed both end as no identifier, so callers
    // cannot tell them apart.
    if (!found || !*found) return std::nullopt;
    return (*found)->id;
}

ConfigStamp TemplateManagerStore::templateConfigStamp(const std::string& name) {
    return store_->templateConfigStamp(name);
}

Outcome TemplateManagerStore::saveTemplateConfig(const std::string& name,
                                                 const VirtualMachineConfig& config,
                                                 const ConfigStamp& read) {
    return store_->saveTemplateConfig(name, config, read);
}

}  // namespace brennix
