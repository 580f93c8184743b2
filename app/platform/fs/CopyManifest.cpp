/*
 * Records which files a copy holds and how large they are, and tells later whether that still
 * holds. manifestOfFolder walks the disk, writeCopyManifest stores the result as JSON, and
 * readCopyManifest and manifestMismatch serve the later check. A change to a finished copy goes
 * between filesBeforeChange and keepManifestTrue, since the second needs the state from before the
 * change. Presence, file type and size are compared; contents are not read.
 */
#include "platform/fs/CopyManifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "core/BundleLayout.h"
#include "model/DecodingError.h"

namespace brennix {

namespace {

// Whether `path` names a file inside the copy: relative, not empty, no "." or ".." step.
bool staysInside(const std::filesystem::path& path) {
    if (path.empty() || path.is_absolute()) return false;
    // Any ".." is refused, even in "a/../b", which would end up inside. A trailing slash yields an
    // empty last step, so "disks/" is refused as well.
    return std::none_of(path.begin(), path.end(), [](const std::filesystem::path& step) {
        return step.empty() || step == "." || step == "..";
    });
}

}  // namespace

CopyManifest CopyManifest::fromJSONText(const std::string& text) {
    // The false turns exceptions off: bad text comes back as a discarded value, which becomes a
    // DecodingError like the other failures.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) throw DecodingError("", "not JSON");
    if (!json.is_object()) throw DecodingError::typeMismatch("an object", json);
    const auto files = json.find("files");
    if (files == json.end()) throw DecodingError("files", "missing");
    if (!files->is_array())
        throw DecodingError::typeMismatch("an array", *files).insideKey("files");
    CopyManifest manifest;
    for (std::size_t i = 0; i < files->size(); ++i) {
        const auto& entry = (*files)[i];
        // Adds the place of the error from the inside out: first the element's index, then the key
        // that holds the array.
        const auto at = [i](const DecodingError& error) {
            return error.insideElement(i).insideKey("files");
        };
        if (!entry.is_object()) throw at(DecodingError::typeMismatch("an object", entry));
        const auto path = entry.find("path");
        const auto size = entry.find("size");
        if (path == entry.end() || !path->is_string()) {
            throw at(DecodingError("path", "expected a string"));
        }
        // Refuses negative numbers and also fractions such as 1.0, which the parser keeps as
        // floating point.
        if (size == entry.end() || !size->is_number_unsigned()) {
            throw at(DecodingError("size", "expected a size in bytes"));
        }
        if (!staysInside(path->get<std::string>())) {
            throw at(DecodingError("path", "names no file inside the copy"));
        }
        manifest.files.push_back({path->get<std::string>(), size->get<std::uintmax_t>()});
    }
    return manifest;
}

std::string CopyManifest::toJSONText() const {
    nlohmann::json files = nlohmann::json::array();
    for (const CopyManifestEntry& entry : this->files) {
        files.push_back({{"path", entry.path}, {"size", entry.size}});
    }
    return nlohmann::json{{"files", files}}.dump(2) + "\n";
}

bool isOutsideCopyManifest(const std::string& relativePath) {
    // The whole relative path is compared, so a file of the same name in a subfolder is still
    // listed.
    return relativePath == kCopyManifestFileName || relativePath == kConfigFileName ||
           relativePath == kThumbnailFileName;
}

CopyManifest manifestOfFolder(const std::filesystem::path& copy) {
    CopyManifest manifest;
    std::error_code error;
    std::filesystem::recursive_directory_iterator entries(copy, error);
    // Failures to open or advance land in `error` instead of throwing; the loop then stops, and
    // the check after it throws, so a partial list is never returned.
    for (; !error && entries != std::filesystem::recursive_directory_iterator();
         entries.increment(error)) {
        const std::filesystem::path& path = entries->path();
        const std::string relative = path.lexically_relative(copy).string();
        // Links are not followed, so a symbolic link counts as neither folder nor regular file and
        // is refused below, whatever it points to.
        const auto status = entries->symlink_status(error);
        if (error) break;
        // The iterator descends into the folder by itself; an empty folder leaves no trace in the
        // manifest.
        if (std::filesystem::is_directory(status)) continue;
        if (!std::filesystem::is_regular_file(status)) {
            throw FileSystemError(relative + ": unsupported file type",
                                  std::make_error_code(std::errc::operation_not_supported));
        }
        if (isOutsideCopyManifest(relative)) continue;
        const auto size = entries->file_size(error);
        if (error) break;
        manifest.files.push_back({relative, size});
    }
    if (error) {
        throw FileSystemError(
            "Cannot list the files of \"" + copy.string() + "\": " + error.message(), error);
    }
    // The walk comes in no particular order; sorting makes equal contents give equal manifests.
    std::sort(
        manifest.files.begin(), manifest.files.end(),
        [](const CopyManifestEntry& a, const CopyManifestEntry& b) { return a.path < b.path; });
    return manifest;
}

void writeCopyManifest(const std::filesystem::path& copy) {
    const Outcome written =
        common::writeFileAtomically(copyManifestPath(copy), manifestOfFolder(copy).toJSONText());
    if (!written.success) throw FileSystemError(written.message);
}

std::optional<CopyManifest> filesBeforeChange(const std::filesystem::path& copy) {
    // Read only to learn whether the copy carries a usable manifest; the sizes returned come from
    // the disk, not from it.
    if (!readCopyManifest(copy).manifest) return std::nullopt;
    try {
        return manifestOfFolder(copy);
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
}

void keepManifestTrue(const std::filesystem::path& copy, const CopyManifest& before) {
    const CopyManifestRead stored = readCopyManifest(copy);
    if (!stored.manifest) {
        throw FileSystemError("The list of files of \"" + copy.string() + "\" " +
                              stored.description);
    }
    const auto sizes = [](const CopyManifest& manifest) {
        std::map<std::string, std::uintmax_t> map;
        for (const CopyManifestEntry& entry : manifest.files) map[entry.path] = entry.size;
        return map;
    };
    // Three views meet here: the disk before the change, the disk now, and the stored list. If a
    // file is listed with 200 bytes but had 100 both before and after, its entry stays at 200 and
    // manifestMismatch still reports it. A file that grew from 100 to 150 is listed with 150.
    const auto then = sizes(before);
    const auto now = sizes(manifestOfFolder(copy));
    auto listed = sizes(*stored.manifest);
    const auto update = [&](const std::string& path) {
        const auto was = then.find(path);
        const auto is = now.find(path);
        // Changed means present on one side only, or present on both with different sizes. The
        // second half is reached only when both are present or both absent, so `is` can be
        // dereferenced once `was` is known to exist.
        const bool changed = (was == then.end()) != (is == now.end()) ||
                             (was != then.end() && was->second != is->second);
        if (!changed) return;
        if (is == now.end()) {
            listed.erase(path);
        } else {
            listed[path] = is->second;
        }
    };
    for (const auto& [path, size] : then) update(path);
    // The first pass covers removed and resized files, this one the new ones. A path in both maps
    // is updated twice with the same result.
    for (const auto& [path, size] : now) update(path);
    CopyManifest kept;
    // The map iterates in path order, so the rewritten manifest stays sorted.
    for (const auto& [path, size] : listed) kept.files.push_back({path, size});
    const Outcome written = common::writeFileAtomically(copyManifestPath(copy), kept.toJSONText());
    if (!written.success) throw FileSystemError(written.message);
}

CopyManifestRead readCopyManifest(const std::filesystem::path& copy) {
    using Problem = CopyManifestRead::Problem;
    const common::FileRead read = common::readRegularFile(
        copyManifestPath(copy), common::kRecordFileReadLimit, common::LinkHandling::refuse);
    if (!read.content) {
        if (read.error == ENOENT) return {std::nullopt, Problem::missing, "is missing"};
        // Opening a symbolic link with links refused gives ELOOP, so a link is reported here with
        // folders and other special files.
        if (read.error == EISDIR || read.error == ELOOP || read.failure == "not a regular file") {
            return {std::nullopt, Problem::notRegularFile, "is not a regular file"};
        }
        // The descriptions are sentence endings without a subject, which the caller puts in front,
        // as keepManifestTrue does.
        return {std::nullopt, Problem::unreadable, "cannot be read: " + read.failure};
    }
    try {
        return {CopyManifest::fromJSONText(*read.content), Problem::none, {}};
    } catch (const DecodingError& error) {
        return {std::nullopt, Problem::undecodable, "does not read: " + std::string(error.what())};
    }
}

std::optional<std::string> manifestMismatch(const std::filesystem::path& copy,
                                            const CopyManifest& manifest) {
    // Goes by the list alone, so a file on disk that is not listed is no mismatch.
    for (const CopyManifestEntry& entry : manifest.files) {
        const std::filesystem::path file = copy / entry.path;
        const std::string named = "\"" + entry.path + "\"";
        struct stat status {};
        // lstat looks at the entry itself, so a link to a file of the right size still fails the
        // regular file check.
        if (::lstat(file.c_str(), &status) != 0) {
            return errno == ENOENT ? named + " is missing" : named + " cannot be looked at";
        }
        if (!S_ISREG(status.st_mode)) return named + " is not a regular file";
        if (static_cast<std::uintmax_t>(status.st_size) != entry.size) {
            return named + " holds " + std::to_string(status.st_size) + " bytes, not the " +
                   std::to_string(entry.size) + " it was copied with";
        }
    }
    return std::nullopt;
}

}  // namespace brennix
