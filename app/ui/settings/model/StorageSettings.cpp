/*
 * Checks a chosen storage folder at once, then queues the library's switch to it and announces a
 * successful switch with two events.
 */
#include "ui/settings/model/StorageSettings.h"

#include <unistd.h>

#include "core/EventBus.h"
#include "core/MainQueue.h"
#include "library/BrennixManager.h"
#include "ui/components/model/Services.h"

namespace brennix {

bool isAccessibleFolder(const std::filesystem::path& folder) {
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return false;
    // Listing a directory needs read permission and entering it needs execute permission, so
    // either one missing refuses the folder.
    return ::access(folder.c_str(), R_OK | X_OK) == 0;
}

void selectStorageFolder(BrennixManager& library, Services& services, EventBus& events,
                         const std::optional<std::filesystem::path>& folder, bool) {
    if (library.appURL() && !library.virtualMachines().empty()) {
        services.report(std::string(kFolderChangeRefused), true);
        return;
    }
    if (!folder) return;
    const auto chosen = std::filesystem::absolute(*folder).lexically_normal();
    // A folder that cannot be listed is never adopted, not even for this session.
    if (!isAccessibleFolder(chosen)) {
        services.report("Failed to access file for bookmarking. " + chosen.string(), true,
                        std::string("Brennix"));
        return;
    }
    // The task runs later, so the path is copied, while the library, services and events captured
    // by reference must still exist then.
    MainQueue::shared().post([&library, &services, &events, chosen] {
        // Choosing the folder in use lists it again all the same.
        const bool same = library.appURL() == chosen;
        // The comparison above has to come before this call, since after a successful switch
        // appURL would equal chosen for a new folder too.
        const auto outcome = library.changeBundlesFolder(chosen);
        if (!outcome.success) {
            services.report("Failed to save bookmark: " + chosen.string() + " " + outcome.message,
                            true, std::string("Brennix"));
            return;
        }
        if (same) library.loadItems();
        events.post(AppEvent::refreshExtraDetails());
        events.post(AppEvent::scheduleChanged());
    });
}

}  // namespace brennix
