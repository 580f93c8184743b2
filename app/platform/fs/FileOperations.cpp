/*
 * Forwards the virtual members to the free functions of the same names, so the object holds no
 * state of its own.
 */
#include "platform/fs/FileOperations.h"

#include "platform/diskimage/DiskImageFiles.h"
#include "platform/fs/FolderMoves.h"

namespace brennix {

Outcome FileOperations::createRawDiskImage(const std::filesystem::path& url, std::int64_t sizeGB,
                                           const std::string& vmName) {
    // The qualified name picks the free function; the bare name would find this member and
    // recurse.
    return brennix::createRawDiskImage(url, sizeGB, vmName);
}

Outcome FileOperations::createDynamicDiskImage(const std::filesystem::path& url,
                                               std::int64_t sizeGB, const std::string& vmName) {
    return brennix::createDynamicDiskImage(url, sizeGB, vmName);
}

void FileOperations::copyTree(const std::filesystem::path& from, const std::filesystem::path& to) {
    // No options are passed, so the default CopyOptions apply and block sharing is tried first.
    brennix::copyTree(from, to);
}

void FileOperations::copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    brennix::copyFile(from, to);
}

bool FileOperations::removeTree(const std::filesystem::path& path) {
    return brennix::removeTree(path);
}

FileOperations& FileOperations::real() {
    // Built at the first call, once even when threads race.
    static FileOperations operations;
    return operations;
}

}  // namespace brennix
