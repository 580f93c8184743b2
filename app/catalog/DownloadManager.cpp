#include "catalog/DownloadManager.h"

#include <sys/stat.h>

#include <memory>
#include <system_error>

#include "core/SharedInstance.h"

namespace brennix {

DownloadManager& DownloadManager::shared() {
    static SharedInstance<DownloadManager> instance;
    return instance.get([] { return std::make_unique<DownloadManager>(); });
}

std::filesystem::path DownloadManager::imagesFolderURL(const std::filesystem::path& bundlesFolder) {
    const std::filesystem::path folder = bundlesFolder / "images";
    std::error_code error;
    if (!std::filesystem::exists(folder, error)) {
        std::filesystem::create_directories(bundlesFolder, error);
        if (::mkdir(folder.c_str(), 0700) != 0) {
            // Made by someone else meanwhile, or not possible: either way the caller goes on.
        }
    }
    return folder;
}

std::map<std::string, DownloadEntry> DownloadManager::entries() const {
    const std::lock_guard guard(lock_);
    return entries_;
}

void DownloadManager::setEntry(const DownloadEntry& entry) {
    const std::lock_guard guard(lock_);
    entries_[entry.file] = entry;
}

void DownloadManager::removeEntry(const std::string& file) {
    const std::lock_guard guard(lock_);
    entries_.erase(file);
}

}  // namespace brennix
