#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace brennix {

// A run folder could not be made; the text says why.
class RunFolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where run folders are made: the process's environment, or given by tests.
struct RunFolderEnvironment {
    std::optional<std::filesystem::path> runtimeDirectory;    // $XDG_RUNTIME_DIR
    std::optional<std::filesystem::path> temporaryDirectory;  // $TMPDIR
    uid_t uid = 0;

    static RunFolderEnvironment current();
};

// The longest socket path a UNIX socket address holds.
inline constexpr std::size_t kMaximumSocketPathLength = 107;

// A private folder for one run of a machine, holding its sockets and shared-folder mount
// points: `$XDG_RUNTIME_DIR/brennix/<random>/`, or `${TMPDIR:-/tmp}/brennix-<uid>/<random>/`
// when there is no runtime folder or its path holds anything but letters, digits, "/", ".",
// "_" and "-". Every level we own is a directory (never a symbolic link) of ours with mode
// 0700. Throws RunFolderError when none can be made, or when the sockets' paths would be too
// long.
std::filesystem::path createRunFolder(const RunFolderEnvironment& environment);

// Removes a run folder and everything in it, without following symbolic links and without
// entering anything mounted on it. Quiet when it is gone already; answers whether it is gone.
bool removeRunFolder(const std::filesystem::path& folder);

}  // namespace brennix
