/*
 * Compares the running version with the stored one and replaces the stored one when they differ.
 */
#include "core/AppVersionManager.h"

#include <string>

#include "core/BrennixVersion.h"
#include "core/UserDefaultManager.h"

namespace brennix {

bool AppVersionManager::isNewVersionLaunch() {
    return isNewVersionLaunch(UserDefaultManager::shared(), kAppVersion);
}

bool AppVersionManager::isNewVersionLaunch(UserDefaultManager& settings,
                                           std::string_view currentVersion) {
    const std::string previous =
        settings.stringForKey(kLastLaunchedAppVersionKey).value_or(std::string());
    // An empty running version never counts as seen, even though a missing stored version also
    // reads as empty.
    if (!currentVersion.empty() && currentVersion == previous) return false;
    // Asking changes the answer: a second call with the same non-empty version finds it stored and
    // returns false.
    settings.set(kLastLaunchedAppVersionKey, currentVersion);
    return true;
}

}  // namespace brennix
