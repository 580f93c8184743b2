#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/fs/FileSystemError.h"

namespace brennix {

// Moves the folder (or file) `from` to `to` within one file system, failing when anything,
// even an empty folder, is at `to` (renameat2 with RENAME_NOREPLACE). Throws FileSystemError
// `Cannot move "<from>" to "<to>": <system error text>`; its code tells the cause
// (std::errc::file_exists for an existing destination).
void placeFolder(const std::filesystem::path& from, const std::filesystem::path& to);

// The same move for a single file.
inline void placeFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    placeFolder(from, to);
}

// Swaps two existing entries atomically (renameat2 with RENAME_EXCHANGE). Throws
// FileSystemError `Cannot exchange "<first>" and "<second>": <system error text>`.
void exchangeFolders(const std::filesystem::path& first, const std::filesystem::path& second);

// Removes `path` and, when it is a folder, everything in it. A symbolic link is removed
// itself, never followed, wherever it is in the tree. Answers false when nothing was at
// `path`. Stops at the first failure with FileSystemError
// `Cannot remove "<path of the entry>": <system error text>`.
bool removeTree(const std::filesystem::path& path);

// The end of the hidden name under which a folder is built before it takes its own name.
inline constexpr std::string_view kStagingSuffix = ".partial";

// The hidden temporary beside `target` in which it is built: ".<target's name>.partial".
std::filesystem::path stagingPathFor(const std::filesystem::path& target);

// The end of the hidden name under which a folder waits for its removal.
inline constexpr std::string_view kRemovalSuffix = ".deleting";

// The hidden name beside `target` under which it waits for its removal:
// ".<target's name>.deleting".
std::filesystem::path removalPathFor(const std::filesystem::path& target);

// Moves `target` aside to removalPathFor(target) (whatever an
// interrupted earlier removal left there is removed first) and answers where it went, so that
// the step that can fail for the folder as a whole comes before any file of it goes. Throws
// FileSystemError when it cannot be moved; then `target` is as it was.
std::filesystem::path setAsideForRemoval(const std::filesystem::path& target);

// Builds the folder `target` whole: every copy of a bundle is built so. `build` is called with
// the temporary of stagingPathFor (whatever an interrupted earlier build left there is removed
// first, so it does not exist at the call); once it returns, the list of the files it holds is
// written into it (writeCopyManifest) and the temporary takes the name `target`, which must not
// exist (FileSystemError with std::errc::file_exists). A crash leaves only the hidden temporary; on
// any failure it is removed and the error passes on.
void buildFolderWhole(const std::filesystem::path& target,
                      const std::function<void(const std::filesystem::path& staging)>& build);

}  // namespace brennix
