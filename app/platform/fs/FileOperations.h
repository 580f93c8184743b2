#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/Outcome.h"
#include "platform/fs/TreeCopy.h"

namespace brennix {

// The file work the library does on bundles, behind one small interface so that a test can
// make a single call fail. Every member does the real work by default (see DiskImageFiles.h,
// TreeCopy.h and FolderMoves.h for the behaviour and the errors); a test double overrides
// what it needs.
class FileOperations {
public:
    virtual ~FileOperations() = default;

    virtual Outcome createRawDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                                       const std::string& vmName);
    virtual Outcome createDynamicDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                                           const std::string& vmName);
    virtual void copyTree(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual void copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
    virtual bool removeTree(const std::filesystem::path& path);

    // The real operations, shared by the whole process.
    static FileOperations& real();
};

}  // namespace brennix
