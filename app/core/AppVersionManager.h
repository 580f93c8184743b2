#pragma once

#include <string_view>

namespace brennix {

class UserDefaultManager;

// Tells the first launch of each application version from the later ones.
class AppVersionManager {
public:
    static constexpr std::string_view kLastLaunchedAppVersionKey = "lastLaunchedAppVersion";

    // True on the first launch ever and on the first launch of a new version, which it then
    // remembers under "lastLaunchedAppVersion"; false on every later launch of that version.
    static bool isNewVersionLaunch();
    // The same for a given store and running version (an empty one counts as no version).
    static bool isNewVersionLaunch(UserDefaultManager& settings, std::string_view currentVersion);
};

}  // namespace brennix
