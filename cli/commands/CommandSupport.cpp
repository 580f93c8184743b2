#include "cli/commands/CommandSupport.h"

#include "cli/api/ConfigResolver.h"
#include "cli/utils/AppLauncher.h"
#include "cli/utils/ExitNow.h"

namespace zelk {

ResolvedConfig connectCommand(const ParseResult& result, Output& output) {
    const ResolvedConfig cfg = resolveConfig(remoteOptions(result), output);
    ensureAppRunning(cfg, output);
    return cfg;
}

std::string requireURL(const ResolvedConfig& cfg, std::string_view path,
                       const std::vector<QueryItem>& items, std::string_view failure) {
    auto url = apiURL(cfg, path, items);
    if (!url) throw ValidationError(std::string(failure));
    return std::move(*url);
}

std::string requireActionURL(const ResolvedConfig& cfg, std::string_view path,
                             const std::vector<QueryItem>& items, Output& output) {
    auto url = apiURL(cfg, path, items);
    if (!url) {
        output.line("❌ " + std::string(kAPIURLFailure));
        throw ExitNow{kExitFailure};
    }
    return std::move(*url);
}

std::string requiredText(const ParseResult& result, const std::string& name) {
    return result.text(name).value_or(std::string());
}

}  // namespace zelk
