#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brennix {

class Services;

// Saves an archive that ships with the application (`resource`, none when it is missing)
// into a folder the person chooses, under the resource's own name. An existing file there is
// replaced only after the person agrees. The copy is written to a hidden temporary file in
// the folder and renamed over the destination, so a failed copy keeps the old file and a
// symbolic link at the destination is replaced, never followed. Main thread.
void saveShippedArchive(Services& services, const std::optional<std::filesystem::path>& resource,
                        const std::string& fileName);

// Copies the regular file `from` to `to` through a hidden temporary file beside `to`, given
// `permissions` when set, then renamed over it. Throws FileSystemError or
// std::filesystem::filesystem_error; on failure `to` is as it was and the temporary file is gone.
void copyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::optional<std::filesystem::perms> permissions = std::nullopt);

// Installs the command-line client `program` (the zelk that ships beside the application) for
// this user as <home>/.local/bin/zelk, executable, written whole (a temporary
// file renamed into place). An existing different file there is replaced only after the person
// agrees. Then says where zelk went and whether that folder is on `searchPath` (the PATH
// variable's value). Main thread.
void installCommandLineTool(Services& services, const std::filesystem::path& program,
                            const std::filesystem::path& home, const std::string& searchPath);

}  // namespace brennix
