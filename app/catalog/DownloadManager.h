#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "catalog/DownloadEntry.h"

namespace brennix {

// The downloads of installer and restore images into the images folder. For now it holds only
// the folder and the table of downloads; the transfers themselves come with the image catalog.
class DownloadManager {
public:
    static DownloadManager& shared();

    // bundlesFolder / "images", created (0700, with its parents) when missing; a failure to
    // create it is ignored.
    static std::filesystem::path imagesFolderURL(const std::filesystem::path& bundlesFolder);

    // A copy of the download table, taken under its lock.
    std::map<std::string, DownloadEntry> entries() const;
    void setEntry(const DownloadEntry& entry);
    void removeEntry(const std::string& file);

private:
    mutable std::mutex lock_;
    std::map<std::string, DownloadEntry> entries_;
};

}  // namespace brennix
