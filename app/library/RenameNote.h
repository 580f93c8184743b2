#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brennix {

// A rename moves the machine's bundle, then its snapshot folder, then gives config.json the new
// name. Before the first move it writes this note in the bundles folder, and it removes the
// note once all three agree: a note found at start-up is a rename that was cut short.
struct RenameNote {
    std::string from;
    std::string to;

    bool operator==(const RenameNote&) const = default;
};

// ".rename-<UUID>.json".
bool isRenameNoteName(std::string_view entryName);

// Writes the note whole in the bundles folder under a name of its own; answers its path.
// Throws FileSystemError.
std::filesystem::path writeRenameNote(const std::filesystem::path& bundlesFolder,
                                      const RenameNote& note);

// Removes the note of a rename that ended; a note that stays is handled again at start-up.
void removeRenameNote(const std::filesystem::path& path) noexcept;

// The note in the file; throws std::runtime_error when it cannot be read or decoded, or names
// no machine.
RenameNote readRenameNote(const std::filesystem::path& path);

// Gives the configuration in `bundle` the machine name `name` when it holds another one. A
// configuration that does not read is left as it is (the library reports it when it loads
// the machine). Throws FileSystemError when the file cannot be written.
void nameBundleConfig(const std::filesystem::path& bundle, const std::string& name);

// How a rename cut short was brought to one side.
enum class RenameRecovery {
    // The bundle had moved: the snapshot folder followed it and config.json has the new name.
    finished,
    // The bundle had not moved: config.json has the old name.
    undone,
    // Neither bundle is there: nothing to bring together.
    nothingLeft,
};

// Brings the folders a noted rename left to one side, so that the bundle's name, its
// config.json and the snapshot folder agree. Throws FileSystemError when that cannot be told
// or done; then nothing was moved.
RenameRecovery recoverRename(const std::filesystem::path& bundlesFolder, const RenameNote& note);

}  // namespace brennix
