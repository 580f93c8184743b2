#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/Outcome.h"

namespace brennix {

// The one rule for names of files in the images folder: a valid path component that does not
// begin with "." (hidden names belong to the temporary files of downloads and uploads).
bool isValidImageFileName(std::string_view name);

// Removes the file `name` of the images folder (the name itself: a symbolic link goes, not what
// it points to). Fails with the system's description when the name is not valid or the removal
// fails.
Outcome removeImageFile(const std::string& name, const std::filesystem::path& imagesFolder);

// A new hidden file in `folder` named `prefix` + six random characters + `suffix`, opened for
// writing (0600, close-on-exec); the path and descriptor, or the errno of the failure.
struct StagingFile {
    std::filesystem::path path;
    int descriptor = -1;
};
std::optional<StagingFile> createStagingFile(const std::filesystem::path& folder,
                                             const std::string& prefix, const std::string& suffix,
                                             int& error);

// Moves a finished staging file over the image `name` of the images folder: flushes it, makes
// it readable (0644) and renames it into place, so an older image survives every failure.
// Fails with "Failed to save file: <reason>" (the staging file then stays for the caller).
Outcome moveStagedImage(int descriptor, const std::filesystem::path& staging,
                        const std::filesystem::path& imagesFolder, const std::string& name);
// The two halves of moveStagedImage, for a caller that must decide at the last moment whether
// the image is still wanted: the flush and the mode first, then the rename.
Outcome settleStagedImage(int descriptor);
Outcome renameStagedImage(const std::filesystem::path& staging,
                          const std::filesystem::path& imagesFolder, const std::string& name);

// Copies the local file `source` into the images folder of `bundlesFolder` as `fileName`,
// through a hidden ".import-XXXXXX.part" that replaces the image only once it is complete;
// then, with `registerEntry`, appends a custom entry {name, empty url, osType, fileName,
// isLocalFile true}. Runs off the main thread; the message of a failure says what went wrong.
Outcome importLocalImage(const std::filesystem::path& source, const std::string& name,
                         const std::string& osType, const std::string& fileName,
                         const std::filesystem::path& bundlesFolder, bool registerEntry);

}  // namespace brennix
