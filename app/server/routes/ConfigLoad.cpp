// Loading the configuration of a machine or a template that a route is about to change.

#include "server/routes/ConfigLoad.h"

#include <algorithm>

#include "model/MachineState.h"
#include "server/http/JSONEnvelope.h"
#include "server/routes/MachineRouteSupport.h"

namespace brennix {

namespace {

// Wraps the text in the error envelope, so callers can return the load's response without adding
// to it.
ConfigLoadError loadError(const std::string& message) {
    return ConfigLoadError{resultMessageJSON("error", message)};
}

}  // namespace

std::variant<ConfigLoad, ConfigLoadError> loadTemplateForChange(
    ServerContext& context, const std::string& templateName, const std::string& notFound,
    std::optional<std::string_view> busyWith) {
    // Having no template store answers the same as an unknown template.
    auto store = context.makeTemplateManager();
    if (!store) return loadError(notFound);
    // The mark comes before the read, so that what is read is what the change starts from.
    std::shared_ptr<const MachineOperation> busy;
    // The identifier is looked up only when a mark is wanted. If none is found, no mark is taken
    // and the read below decides between a failure and not found.
    if (const auto id = busyWith ? store->templateIdentifier(templateName) : std::nullopt) {
        busy = std::make_shared<const MachineOperation>(
            MachineLocks::acquireTemplate(*id, templateName, *busyWith));
        // An operation that tests false was not granted and carries the reason in refusal().
        if (!*busy) return loadError(busy->refusal());
    }
    // The stamp is taken ahead of the read on purpose. A change landing between the two leaves an
    // older stamp beside newer content, and the save is refused; in the reverse order the stamp
    // would match and the save would overwrite that change unseen.
    ConfigStamp stamp = store->templateConfigStamp(templateName);
    auto config = store->templateConfig(templateName);
    if (!config) {
        return loadError("Failed to load config for template '" + templateName +
                         "': " + config.message());
    }
    // Two levels are unwrapped: the outer one failing means that the read went wrong, the inner
    // one being empty means that there is no such template. The bundle below follows the same
    // pattern.
    if (!*config) return loadError(notFound);
    auto bundle = store->bundleURLForTemplate(templateName);
    if (!bundle) {
        return loadError("Failed to load config for template '" + templateName +
                         "': " + bundle.message());
    }
    if (!*bundle) return loadError("Template bundle not found for '" + templateName + "'");
    // Moving the mark and the store into the load keeps the template busy after this function
    // returns; on the error paths above, the local mark is released instead.
    return ConfigLoad{std::move(**config), std::move(**bundle), true,           std::move(store),
                      templateName,        std::move(busy),     std::move(stamp)};
}

std::variant<ConfigLoad, ConfigLoadError> loadConfigForChange(ServerContext& context,
                                                              const OptionalText& name,
                                                              const OptionalText& templateName,
                                                              bool requireStopped) {
    if (!context.hasMainWindow()) return loadError("App not available");

    // A template item, even an empty one, names a template; the name item is then ignored.
    // Templates have no lock, run state or suspend state.
    if (templateName) {
        // Passing nullopt explicitly matters, because leaving the argument out would select the
        // default operation and mark the template busy even for a load that is not for a change.
        return loadTemplateForChange(
            context, *templateName, "Template '" + *templateName + "' not found",
            requireStopped ? std::optional(MachineLocks::kSavingConfiguration) : std::nullopt);
    }

    if (!name || name->empty()) return loadError("Missing name or template parameter");
    const std::string& vm = *name;
    const auto items = context.items();
    if (std::find(items.begin(), items.end(), vm) == items.end()) {
        // A library that could not be listed tells nothing of whether the machine exists.
        if (const auto listing = machineroutes::libraryListing(); !listing) {
            return loadError(listing.message());
        }
        return loadError("VM '" + vm + "' does not exist");
    }
    // Applies whatever requireStopped says, so a locked machine's configuration is not loaded for
    // reading either.
    if (context.isLocked(vm)) {
        return loadError("VM '" + vm + "' is password protected. Run 'zelk unlock " + vm +
                         "' to unlock it first.");
    }
    if (requireStopped) {
        // A machine with no known state counts as stopped.
        if (context.machineState(vm).value_or(MachineState::stopped) != MachineState::stopped) {
            return loadError("VM must be stopped before making configuration changes");
        }
        if (context.hasSuspendState(vm)) {
            return loadError("VM must not be suspended before making configuration changes");
        }
    }
    // The bundle is named after the machine: "web" lives in "web.zelk" in the bundles folder.
    auto bundle = context.bundlesFolder().value_or(std::filesystem::path()) / (vm + ".zelk");
    // Taken before configRead for the same reason as with templates: a change in between must make
    // the stamp outdated, not the content.
    ConfigStamp stamp = BrennixManager::storedConfigStamp(bundle);
    auto config = context.configRead(vm, false);
    if (!config) return loadError("Failed to load config for '" + vm + "': " + config.message());
    // A machine's load carries neither a template store nor a busy mark, so nothing here holds the
    // machine once the load is returned.
    return ConfigLoad{std::move(config).value(), std::move(bundle), false, nullptr, vm, nullptr,
                      std::move(stamp)};
}

}  // namespace brennix
