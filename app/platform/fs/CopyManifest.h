#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/FileSystemError.h"

namespace brennix {

// One file of a copy: its path relative to the copy's folder and its size in bytes.
struct CopyManifestEntry {
    std::string path;
    std::uintmax_t size = 0;

    bool operator==(const CopyManifestEntry&) const = default;
};

// What a copy of a bundle (a snapshot, a template, a clone, an export, …) held when it was
// made whole: its "manifest.json", {"files": [{"path": …, "size": …}, …]} in path order.
struct CopyManifest {
    std::vector<CopyManifestEntry> files;

    bool operator==(const CopyManifest&) const = default;

    // Throws DecodingError for text that is not such an object, or names a path that is
    // absolute, empty or climbs out of the copy.
    static CopyManifest fromJSONText(const std::string& text);
    std::string toJSONText() const;
};

// The files every manifest leaves out, by path relative to the copy: the manifest itself, and
// the files a copy keeps while they change in place: its "config.json" (rewritten when a
// template is edited or a copy's identifier is first stored; a copy is judged by reading it
// instead) and "thumbnail.png" (made from the screenshot when the copy is shown).
bool isOutsideCopyManifest(const std::string& relativePath);

// The manifest of the copy in `copy` as it is on disk: every regular file below it but those
// left out. Throws FileSystemError when the folder cannot be walked, or holds anything but
// folders and regular files.
CopyManifest manifestOfFolder(const std::filesystem::path& copy);

// Writes manifestOfFolder(copy) into the copy (written whole). The last step of every copy,
// before it takes its name. Throws FileSystemError.
void writeCopyManifest(const std::filesystem::path& copy);

// Keeps the manifest of a copy true across a change the library makes to the copy (a template's
// configuration saved with a disk added or a boot file replaced): taken before the change, the
// files and sizes of a copy that carries a manifest that reads (manifestOfFolder); none for any
// other folder, or when it cannot be walked.
std::optional<CopyManifest> filesBeforeChange(const std::filesystem::path& copy);
// After the change: the files whose presence or size it altered are listed as they are now;
// every other entry stays as it was, so that a file spoiled before is not taken for whole.
// Throws FileSystemError when the manifest cannot be read or written.
void keepManifestTrue(const std::filesystem::path& copy, const CopyManifest& before);

// The manifest a copy carries, or why there is none to go by.
struct CopyManifestRead {
    enum class Problem { none, missing, notRegularFile, unreadable, undecodable };
    std::optional<CopyManifest> manifest;
    Problem problem = Problem::none;
    std::string description;  // what is wrong with the file, for a message
};
CopyManifestRead readCopyManifest(const std::filesystem::path& copy);

// Why the files of `copy` are not those `manifest` lists: the first listed file that is
// missing, not a regular file or of another size. None when every listed one is as listed.
std::optional<std::string> manifestMismatch(const std::filesystem::path& copy,
                                            const CopyManifest& manifest);

}  // namespace brennix
