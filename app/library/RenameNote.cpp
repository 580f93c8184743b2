/*
 * Keeps a small JSON record of a machine rename on disk and uses it to settle a rename that was
 * interrupted. writeRenameNote and readRenameNote are two ends of one format, an object with the
 * strings "from" and "to". recoverRename takes the names that were read, looks at which bundle
 * exists and from that alone decides whether to go back or forward. Both directions end in
 * nameBundleConfig, which brings config.json in line with the chosen name.
 */
#include "library/RenameNote.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "common/UUID.h"
#include "core/BundleLayout.h"
#include "library/BrennixManager.h"
#include "library/BundleFiles.h"
#include "model/VirtualMachineConfig.h"
#include "platform/fs/FolderMoves.h"

namespace brennix {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotePrefix = ".rename-";
constexpr std::string_view kNoteExtension = ".json";

// symlink_status does not follow links, so a symbolic link to a directory answers false, as does a
// path whose status cannot be read.
bool isFolder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

}  // namespace

bool isRenameNoteName(std::string_view entryName) {
    if (!entryName.starts_with(kNotePrefix) || !entryName.ends_with(kNoteExtension)) return false;
    // The prefix and the extension cannot overlap, so the length never wraps below zero: the
    // shortest name that gets here, ".rename-.json", leaves an empty id.
    const std::string_view id = entryName.substr(
        kNotePrefix.size(), entryName.size() - kNotePrefix.size() - kNoteExtension.size());
    const auto parsed = common::UUID::parse(id);
    // Comparing with the printed form accepts one spelling per UUID; an id that parses but is
    // written differently is refused.
    return parsed && parsed->toString() == id;
}

fs::path writeRenameNote(const fs::path& bundlesFolder, const RenameNote& note) {
    const fs::path path = bundlesFolder / (std::string(kNotePrefix) +
                                           common::UUID::random().toString() +
                                           std::string(kNoteExtension));
    const nlohmann::json text = {{"from", note.from}, {"to", note.to}};
    const Outcome written = common::writeFileAtomically(path, text.dump());
    if (!written.success) {
        throw FileSystemError(written.message, std::make_error_code(std::errc::io_error));
    }
    return path;
}

void removeRenameNote(const fs::path& path) noexcept {
    // The error_code overload reports a failure instead of throwing, which this noexcept function
    // needs.
    std::error_code error;
    fs::remove(path, error);
}

RenameNote readRenameNote(const fs::path& path) {
    const auto text =
        common::readStoredFile(path, common::kRecordFileReadLimit, common::LinkHandling::refuse);
    if (!text) throw common::ReadFailureError(text.failure());
    RenameNote note;
    try {
        const nlohmann::json json = nlohmann::json::parse(*text);
        note.from = json.at("from").get<std::string>();
        note.to = json.at("to").get<std::string>();
    } catch (const std::exception& error) {
        throw std::runtime_error("Cannot decode \"" + path.string() + "\": " + error.what());
    }
    // The names become paths in recoverRename, so they are checked before use. Equal names would
    // give it the same path for both sides.
    if (!isValidMachineName(note.from) || !isValidMachineName(note.to) || note.from == note.to) {
        throw std::runtime_error("\"" + path.string() + "\" names no rename");
    }
    return note;
}

void nameBundleConfig(const fs::path& bundle, const std::string& name) {
    const auto file = configFilePath(bundle);
    const auto text = common::readStoredFile(file, BrennixManager::kConfigFileSizeLimit);
    if (!text) return;
    VirtualMachineConfig config;
    try {
        config = VirtualMachineConfig::fromJSONText(*text);
    } catch (const std::exception&) {
        return;
    }
    // A configuration that already has the name is not rewritten, so repeating a recovery leaves
    // the file alone.
    if (config.general.name.str() == name) return;
    config.general.name = name;
    const Outcome written = writeTextFile(file, config.toJSONText());
    if (!written.success) {
        throw FileSystemError("Cannot write \"" + file.string() + "\": " + written.message,
                              std::make_error_code(std::errc::io_error));
    }
}

RenameRecovery recoverRename(const fs::path& bundlesFolder, const RenameNote& note) {
    const fs::path from = bundlePath(bundlesFolder, note.from);
    const fs::path to = bundlePath(bundlesFolder, note.to);
    const bool atOldName = itemExists(from);
    const bool atNewName = itemExists(to);
    if (atOldName && atNewName) {
        throw FileSystemError("Cannot tell how far the rename of \"" + note.from + "\" to \"" +
                                  note.to + "\" went: both bundles exist",
                              std::make_error_code(std::errc::file_exists));
    }
    if (!atOldName && !atNewName) return RenameRecovery::nothingLeft;
    if (atOldName) {
        // The snapshot folder moves only after the bundle: it is still where it was.
        nameBundleConfig(from, note.from);
        return RenameRecovery::undone;
    }
    if (!isFolder(to)) {
        throw FileSystemError("\"" + to.string() + "\" is not a folder",
                              std::make_error_code(std::errc::not_a_directory));
    }
    // This step can be repeated: if the snapshot folder had already followed the bundle, nothing
    // is found under the old name and only config.json is left to settle.
    const fs::path snapshots = snapshotDirectory(bundlesFolder, note.from);
    if (itemExists(snapshots)) placeFolder(snapshots, snapshotDirectory(bundlesFolder, note.to));
    nameBundleConfig(to, note.to);
    return RenameRecovery::finished;
}

}  // namespace brennix
