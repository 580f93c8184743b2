#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/SecurityBookmarks.h"
#include "core/UserDefaultManager.h"
#include "library/BrennixManager.h"
#include "model/VirtualMachineConfig.h"
#include "platform/search/FileSearchIndex.h"
#include "support/TestFiles.h"

// Helpers for tests that run a library over a temporary bundles folder. They are inline, so
// that only the tests that use them link the library.

namespace brennix::test {

// Stores `folder` in the settings as the library's bundles folder.
inline void storeBundlesFolder(const std::filesystem::path& folder) {
    UserDefaultManager::shared().set(BrennixManager::kBundlesFolderKey,
                                     SecurityBookmarks::makeBookmark(folder));
}

// Library services with the search index where the application keeps it under `dataHome`.
inline BrennixManager::Services libraryServices(const std::filesystem::path& dataHome) {
    BrennixManager::Services services;
    services.searchIndex = std::make_shared<FileSearchIndex>(dataHome / "Brennix" / "search");
    return services;
}

// Writes the "config.json" of a Linux machine named `name` into `bundle` (made if needed): the
// default configuration without disks, changed by `change`.
inline VirtualMachineConfig writeMachineConfig(
    const std::filesystem::path& bundle, const std::string& name,
    const std::function<void(VirtualMachineConfig&)>& change) {
    VirtualMachineConfig config = VirtualMachineConfig::initDefault();
    config.general.name = name;
    config.disks.clear();
    if (change) change(config);
    std::filesystem::create_directories(bundle);
    writeText(bundle / "config.json", config.toJSONText());
    return config;
}

}  // namespace brennix::test
