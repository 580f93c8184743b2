#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brennix {

class BrennixManager;
class EventBus;
class Services;

inline constexpr std::string_view kFolderChangeRefused =
    "You cant change the Virtual Machines storage folder while virtual machines are running";

// The Storage tab's choice of a bundles folder: refused while machines have run-time managers
// (when a folder is set), refused with a report when the path is not an accessible folder, and
// otherwise switched later on the main queue: the library stores the folder, lists it and
// points the networks at it, then the windows hear `refreshExtraDetails` and `scheduleChanged`.
// A store that refuses the write is reported and nothing changes. Main thread.
void selectStorageFolder(BrennixManager& library, Services& services, EventBus& events,
                         const std::optional<std::filesystem::path>& folder, bool dropped);

// Whether `folder` is a folder this process can list and enter.
bool isAccessibleFolder(const std::filesystem::path& folder);

}  // namespace brennix
