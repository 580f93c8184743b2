/*
 * Small helpers around the file system that tell the user or the log how things went. File system
 * failures are taken as error codes or return values, and turned into a message, a log entry or a
 * plain 0 or false. Showing a path tries the entry itself first, then the folder that held it, and
 * otherwise just reports the loss.
 */
#include "core/FileUtilities.h"

#include <sys/stat.h>

#include <system_error>

#include "core/Alerts.h"
#include "core/DesktopServices.h"
#include "core/LogManager.h"

namespace brennix {

void createDirectoryIfNeeded(const std::filesystem::path& folder, const std::string& vmName) {
    std::error_code error;
    if (std::filesystem::exists(folder, error)) return;

    // A failed existence check also arrives here with its error set; from now on the outcome of
    // the creation alone decides what is reported.
    error.clear();
    std::filesystem::create_directories(folder, error);
    if (error) {
        reportMessage("Failed to create Directory: " + error.message(), true, vmName);
        return;
    }
    LogManager::shared().log(vmName, LogType::info,
                             "Directory created successfully: " + folder.string());
}

std::int64_t fileSizeAtPath(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return 0;
    // Whole decimal gigabytes, rounded down: 1,999,999,999 bytes give 1, and a file below 1 GB
    // gives 0, the same as a missing one.
    return static_cast<std::int64_t>(status.st_size) / 1'000'000'000;
}

bool isDirectoryURL(const std::filesystem::path& path) {
    struct stat status {};
    // lstat does not follow links, so a symbolic link to a folder answers false.
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void revealInFolder(const std::filesystem::path& path) {
    // May be null, hence the checks before each use; the messages about a missing path are still
    // given then.
    auto* desktop = DesktopServices::installed();
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        if (desktop) desktop->revealInFileManager(path);
        return;
    }
    // Gone (moved or deleted): said, and the folder that should hold it shown when it is there.
    const auto folder = path.parent_path();
    // A bare file name has an empty parent path, which goes straight to the last message.
    if (!folder.empty() && isDirectoryURL(folder)) {
        reportMessage(path.string() + " is missing: it was moved or deleted. Its folder is shown.",
                      true);
        // The folder itself is opened: showing it in the file manager would show its parent.
        if (desktop) desktop->openWithDefaultApplication(folder);
        return;
    }
    reportMessage(path.string() + " is missing, and so is the folder that held it.", true);
}

}  // namespace brennix
