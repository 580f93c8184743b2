#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/SharedFolder.h"
#include "runtime/RuntimeSharedFolder.h"

namespace brennix {

// The folders files dropped on a machine window may be copied into: the configured folders
// that are writable and have a path, then the writable folders shared while the machine runs
// (each as a fresh record under its name).
std::vector<SharedFolder> writableSharedFolders(const std::vector<SharedFolder>& configured,
                                                const std::vector<RuntimeSharedFolder>& added);

// What a drop of `itemCount` items does with `folderCount` writable folders.
enum class DropRoute { nothing, copyAtOnce, askForFolder };
DropRoute routeDrop(std::size_t itemCount, std::size_t folderCount);

// Where `fileName` goes in `folder`: its own name while free, else "<base> (n).<extension>"
// with the first n from 1 whose name is free ("a.tar.gz" → "a.tar (1).gz", "notes" →
// "notes (1)").
std::filesystem::path dropDestination(const std::filesystem::path& folder,
                                      const std::string& fileName,
                                      const std::function<bool(const std::filesystem::path&)>& exists);

// Copies one item: a folder with everything in it, symbolic links as links. The error text on
// failure.
using DropItemCopier = std::function<std::optional<std::string>(
    const std::filesystem::path& from, const std::filesystem::path& to)>;
std::optional<std::string> copyDroppedItem(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

struct DropCopyOutcome {
    std::size_t copied = 0;
    // The names of the items that could not be copied, in drop order.
    std::vector<std::string> failed;
    // The log records, in order: {is error, text}.
    std::vector<std::pair<bool, std::string>> log;
};

// Copies each item into `folder` under its free name (any thread).
DropCopyOutcome copyDroppedFiles(const std::vector<std::filesystem::path>& items,
                                 const std::filesystem::path& folder,
                                 const DropItemCopier& copier = copyDroppedItem);

// The closing message: {text, is error}. "Failed to copy: a, b" when anything failed, else
// "<n> file(s) copied to "<folder>".".
std::pair<std::string, bool> dropResultText(const DropCopyOutcome& outcome,
                                            const SharedFolder& folder);

// "1 file" or "<n> files".
std::string dropFileCount(std::size_t count);
// The folder sheet's height for `folderCount` folders: min(480, 120 + 62 per folder).
int dropSheetHeight(std::size_t folderCount);

}  // namespace brennix
