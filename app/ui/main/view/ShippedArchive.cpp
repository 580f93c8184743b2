/*
 * Copies files that ship with the application to places outside it: an archive into a chosen
 * folder, the command-line client into the user's own program folder. Both paths ask before they
 * replace something at the destination, then go through copyFileReplacing(), which writes a
 * temporary file and renames it into place. That function reports failure by throwing, and the two
 * callers turn the exception into a message for the person.
 */
#include "ui/main/view/ShippedArchive.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/UUID.h"
#include "platform/fs/TreeCopy.h"
#include "ui/components/model/Services.h"

namespace brennix {

namespace {

// Whether anything, a dangling symbolic link included, has the path.
bool pathTaken(const std::filesystem::path& path) {
    std::error_code error;
    // symlink_status() looks at the link itself and not at what it points to. A lookup that fails
    // for another reason than a missing path also counts as taken.
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

// The most either file compared is read: a shipped program, debugging information included.
constexpr std::size_t kShippedFileReadLimit = std::size_t{512} << 20;

// Whether the two regular files hold the same bytes.
bool sameContents(const std::filesystem::path& one, const std::filesystem::path& other) {
    std::error_code error;
    // Comparing sizes first spares reading files that must differ. A failed file_size() returns
    // the largest possible value, so one failure shows up as a difference; when both fail the
    // values match, and `error` catches it.
    if (std::filesystem::file_size(one, error) != std::filesystem::file_size(other, error) ||
        error) {
        return false;
    }
    const common::FileRead first = common::readRegularFile(one, kShippedFileReadLimit);
    const common::FileRead second = common::readRegularFile(other, kShippedFileReadLimit);
    // A file that could not be read has no content and counts as different, which leads the caller
    // to ask before replacing.
    return first.content && second.content && *first.content == *second.content;
}

// Whether one of the folders of a PATH value is `folder`.
bool onSearchPath(const std::string& searchPath, const std::filesystem::path& folder) {
    const auto wanted = folder.lexically_normal();
    std::size_t start = 0;
    while (start <= searchPath.size()) {
        // For the last entry find() returns npos, which min() turns into the length; npos + 1
        // would wrap to 0 and start the loop over. With "/usr/bin:/home/a/.local/bin" (27
        // characters) the entries are 0 to 8 and 9 to 27, then start is 28 and the loop ends.
        const std::size_t end = std::min(searchPath.find(':', start), searchPath.size());
        std::filesystem::path entry = searchPath.substr(start, end - start);
        if (entry.is_absolute()) {
            entry = entry.lexically_normal();
            // lexically_normal() keeps a trailing slash, and paths with and without one compare as
            // different, so both spellings of the folder are tried.
            if (entry == wanted || entry == wanted / "") return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

void copyFileReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::optional<std::filesystem::perms> permissions) {
    std::filesystem::path temporary;
    do {
        // The temporary file sits in the destination's own folder, because a rename cannot cross
        // file systems.
        temporary = to.parent_path() /
                    ("." + to.filename().string() + "." + common::UUID::random().toString() + ".part");
    } while (pathTaken(temporary));
    copyFile(from, temporary, CopyOptions{.allowReflink = false});
    std::error_code error;
    // Permissions are set before the rename, so the file does not appear under its final name
    // without them. If setting them fails, the rename is skipped.
    if (permissions) std::filesystem::permissions(temporary, *permissions, error);
    if (!error) std::filesystem::rename(temporary, to, error);
    if (error) {
        std::error_code ignored;
        // The removal gets its own error code, so that the exception below still carries the
        // reason of the first failure.
        std::filesystem::remove(temporary, ignored);
        throw std::filesystem::filesystem_error("Cannot replace the file", to, error);
    }
}

void saveShippedArchive(Services& services, const std::optional<std::filesystem::path>& resource,
                        const std::string& fileName) {
    if (!resource) {
        services.report(fileName + " not found.", true);
        return;
    }
    PanelOptions options;
    options.title = "Export " + fileName;
    options.message = "Choose a destination folder to save " + fileName;
    options.prompt = "Save";
    options.canCreateFolders = true;
    const auto folder = services.chooseFolder(options);
    if (!folder) return;
    // The file is saved under the resource's own name; `fileName` serves for the messages and
    // titles.
    const auto target = *folder / resource->filename();
    if (pathTaken(target) &&
        !services.confirm("\"" + target.filename().string() +
                              "\" already exists in the chosen folder.",
                          "Do you want to replace it?")) {
        return;
    }
    try {
        copyFileReplacing(*resource, target);
    } catch (const std::filesystem::filesystem_error& error) {
        services.report("Failed to save " + fileName + ": " + error.code().message(), true);
        return;
    } catch (const std::exception& error) {
        services.report("Failed to save " + fileName + ": " + error.what(), true);
        return;
    }
    services.fileSuccess(target, fileName + " saved successfully!", false);
}

void installCommandLineTool(Services& services, const std::filesystem::path& program,
                            const std::filesystem::path& home, const std::string& searchPath) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(program, error)) {
        services.report("zelk was not found in " + program.parent_path().string() + ".", true);
        return;
    }
    const auto folder = home / ".local" / "bin";
    const auto target = folder / "zelk";
    // The question is skipped when the installed file already has the same bytes. It is still
    // copied again, which also sets its permissions anew.
    if (pathTaken(target) &&
        !(std::filesystem::is_regular_file(target, error) && sameContents(program, target)) &&
        !services.confirm("\"zelk\" already exists in " + folder.string() + ".",
                          "Do you want to replace it?")) {
        return;
    }
    try {
        std::filesystem::create_directories(folder);
        using P = std::filesystem::perms;
        copyFileReplacing(
            program, target,
            P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
    } catch (const std::filesystem::filesystem_error& failure) {
        services.report("Failed to install zelk: " + failure.code().message(), true);
        return;
    } catch (const std::exception& failure) {
        services.report("Failed to install zelk: " + std::string(failure.what()), true);
        return;
    }
    std::string message = "zelk is installed as " + target.string() + ".";
    // The search path decides just the wording; the client is already installed at this point.
    if (onSearchPath(searchPath, folder)) {
        message += " " + folder.string() + " is on your PATH: type \"zelk\" in a terminal.";
    } else {
        message += " " + folder.string() +
                   " is not on your PATH: add it there (for example with "
                   "export PATH=\"$HOME/.local/bin:$PATH\" in ~/.profile) or run zelk by its "
                   "full path.";
    }
    services.report(message, false);
}

}  // namespace brennix
