/*
 * Handles files dropped on a machine window, from picking the folders that may receive them to the
 * closing message. The folder list's size decides the route, and the copy loop then gives each
 * item a free name and hands it to a replaceable copier. Successes, failures and log records
 * gather in one outcome, from which the message is made. A failed item does not stop the ones
 * after it.
 */
#include "ui/vm/model/DropCopy.h"

#include <algorithm>
#include <system_error>

#include "common/Counted.h"
#include "ui/vm/model/VmPopoverRows.h"

namespace brennix {

std::vector<SharedFolder> writableSharedFolders(const std::vector<SharedFolder>& configured,
                                                const std::vector<RuntimeSharedFolder>& added) {
    std::vector<SharedFolder> folders;
    for (const SharedFolder& folder : configured) {
        if (!folder.readOnly && !folder.path.str().empty()) folders.push_back(folder);
    }
    for (const RuntimeSharedFolder& runtime : added) {
        if (runtime.readOnly) continue;
        SharedFolder folder;
        // The id is new on each call, so the same runtime folder cannot be recognised by its id
        // across two lists.
        folder.id = common::UUID::random();
        folder.name = runtime.name;
        folder.sharedFolderName = runtime.name;
        folder.path = runtime.url.string();
        folder.bookmark = runtime.bookmark;
        folder.readOnly = false;
        folders.push_back(std::move(folder));
    }
    return folders;
}

DropRoute routeDrop(std::size_t itemCount, std::size_t folderCount) {
    if (itemCount == 0) return DropRoute::nothing;
    // Having no folder at all also leads to askForFolder, not just having several.
    return folderCount == 1 ? DropRoute::copyAtOnce : DropRoute::askForFolder;
}

std::filesystem::path dropDestination(const std::filesystem::path& folder,
                                      const std::string& fileName,
                                      const std::function<bool(const std::filesystem::path&)>& exists) {
    std::filesystem::path destination = folder / fileName;
    if (!exists(destination)) return destination;
    const std::filesystem::path name(fileName);
    const std::string base = name.stem().string();
    std::string extension = name.extension().string();
    // The dot is taken off here and put back when the candidate is built. A name like ".profile"
    // has no extension by the library's rules, so it becomes ".profile (1)".
    if (!extension.empty()) extension.erase(0, 1);
    // The search has no upper limit and ends only when `exists` reports a free name.
    for (std::size_t n = 1;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (!extension.empty()) candidate += "." + extension;
        destination = folder / candidate;
        if (!exists(destination)) return destination;
    }
}

std::optional<std::string> copyDroppedItem(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
    std::error_code error;
    // No overwrite option is given, so a regular file already at the target is an error and is not
    // replaced. The error code form reports file system failures as a value instead of throwing.
    std::filesystem::copy(from, to,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks,
                          error);
    if (error) return error.message();
    return std::nullopt;
}

DropCopyOutcome copyDroppedFiles(const std::vector<std::filesystem::path>& items,
                                 const std::filesystem::path& folder,
                                 const DropItemCopier& copier) {
    DropCopyOutcome outcome;
    const auto exists = [](const std::filesystem::path& path) {
        std::error_code error;
        // A dangling link still takes the name.
        return std::filesystem::symlink_status(path, error).type() !=
               std::filesystem::file_type::not_found;
    };
    for (const auto& item : items) {
        std::filesystem::path source = item;
        // A path ending in a slash has an empty file name: "/data/photos/" is cut to
        // "/data/photos", which yields "photos".
        if (!source.has_filename()) source = source.parent_path();
        const std::string fileName = source.filename().string();
        // Worked out per item after the earlier copies are done, so two dropped files both called
        // "a.txt" end up as "a.txt" and "a (1).txt".
        const std::filesystem::path destination = dropDestination(folder, fileName, exists);
        if (const auto error = copier(source, destination)) {
            outcome.failed.push_back(fileName);
            outcome.log.emplace_back(true, "Drag & drop: failed to copy " + fileName + ": " + *error);
            continue;
        }
        ++outcome.copied;
        outcome.log.emplace_back(false, "Drag & drop: copied " + fileName + " \u2192 " +
                                            destination.string());
    }
    return outcome;
}

std::pair<std::string, bool> dropResultText(const DropCopyOutcome& outcome,
                                            const SharedFolder& folder) {
    // One failure is enough to choose the error text; the number of items that did get copied is
    // then left out.
    if (!outcome.failed.empty()) {
        std::string names;
        for (const auto& name : outcome.failed) {
            if (!names.empty()) names += ", ";
            names += name;
        }
        return {"Failed to copy: " + names, true};
    }
    return {common::counted(outcome.copied, "file") + " copied to \"" + sharedFolderTitle(folder) +
                "\".",
            false};
}

std::string dropFileCount(std::size_t count) { return common::counted(count, "file"); }

int dropSheetHeight(std::size_t folderCount) {
    // The limit is applied before narrowing to int: 2 folders give 244, 5 give 430, and 6 would
    // give 492 and so stay at 480.
    return static_cast<int>(std::min<std::size_t>(480, 120 + 62 * folderCount));
}

}  // namespace brennix
