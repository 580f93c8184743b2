#pragma once

// The disk page's rules, free of widgets: which rows it shows, the size it proposes for a
// resize, where the image lies, and the replacement of an image by a chosen file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/StoredRead.h"
#include "common/UUID.h"
#include "model/ConfigType.h"

#ifndef Q_MOC_RUN
#include "library/BrennixManager.h"
#include "model/Disk.h"
#endif

namespace brennix {

// The stepper range of the size fields; typed sizes are kept as typed.
inline constexpr std::int64_t kDiskSizeStepperMinimum = 5;
inline constexpr std::int64_t kDiskSizeStepperMaximum = 500;
inline constexpr std::int64_t kDiskSizeStep = 5;
// The resize field's value until the page knows the disk's size.
inline constexpr std::int64_t kInitialNewDiskSize = 40;

// What the disk page needs to know about where it edits.
struct DiskPageInputs {
    // Ids of the disks the configuration had when the editor loaded it.
    std::vector<common::UUID> oldDisks;
    ConfigType configType = ConfigType::virtualMachine;
    // The name under which the machine or template is stored; empty for a new one.
    std::string originalName;
    // The identifier of the machine the editor was opened on: a change of a disk of another
    // machine that bears the name by now is refused.
    std::optional<common::UUID> machineId;
};

// The disk had an image before this editing began.
bool isExistingDisk(const Disk& disk, const DiskPageInputs& inputs);
// An existing disk of a machine or template whose image lies in the bundle.
bool isResizableDisk(const Disk& disk, const DiskPageInputs& inputs);
// "Import Disk" is offered: an existing disk outside a snapshot.
bool offersDiskImport(const Disk& disk, const DiskPageInputs& inputs);

// The bundle holding the disk's image: the machine's bundle, a template's bundle (none when no
// template has the name), never a snapshot's. None without a bundles folder; why not when the
// template list does not read.
common::StoredRead<std::optional<std::filesystem::path>> diskBundle(
    BrennixManager& manager, const DiskPageInputs& inputs);
// The bundle that import and resize write into: the machine's for a machine, a template's for
// anything else.
common::StoredRead<std::optional<std::filesystem::path>> diskWriteBundle(
    BrennixManager& manager, const DiskPageInputs& inputs);

// What the page shows when it appears: the disk's size (a fixed image's file size in whole GB
// when the image exists) and the resize field's proposal. None: leave both as they are.
struct DiskSizeSync {
    std::int64_t size = 0;
    std::int64_t newSize = 0;
};
std::optional<DiskSizeSync> syncDiskSize(const Disk& disk, const DiskPageInputs& inputs,
                                         const std::optional<std::filesystem::path>& bundle);

// "Resize Disk" is enabled only while it grows the disk.
inline bool canResizeTo(const Disk& disk, std::int64_t newSize) { return newSize > disk.size; }

// The texts of the resize and import flows.
namespace diskmessage {
inline constexpr const char* kResizeQuestion = "Are you sure you want to resize disk?";
inline constexpr const char* kCannotBeUndone = "This action can not be undone!";
inline constexpr const char* kNoBundle = "Unable to determine Bundle URL";
inline constexpr const char* kResized =
    "Disk resized successfully! Please don't forget to save the config to preserve this change.";
inline constexpr const char* kImportSuccessful = "Import successful!";
inline constexpr const char* kImportError = "Import error:";
// A resize of a disk whose image is gone (moved or deleted by hand).
inline std::string missingImageForResize(const std::string& diskName,
                                         const std::filesystem::path& image) {
    return "Cannot resize disk '" + diskName + "': its image is missing: " + image.string() +
           ". Import a disk image first.";
}
}  // namespace diskmessage

// Why a resize may not touch the disk: none when the guard lets it.
std::optional<std::string> resizeGuardMessage(const DiskRemovalCheckResult& check,
                                              const std::string& diskName);
// The same for another change of the image, `verb` naming it ("import").
std::optional<std::string> diskGuardMessage(const DiskRemovalCheckResult& check,
                                            const std::string& diskName, const std::string& verb);
// Why the disk's image may not be changed (`verb`: "resize", "import") now, none when it may:
// for a machine, that it is not stopped or has a saved state, the linked clone guard
// (diskGuardMessage); for any bundle, that checkpoint layers rest on the image.
std::optional<std::string> diskChangeRefusal(BrennixManager& manager, const DiskPageInputs& inputs,
                                             const Disk& disk, const std::string& verb);
// "Replace the contents of disk <name> with the chosen image?"
std::string importQuestion(const std::string& diskName);

// The outcome of replacing an image.
struct DiskImportResult {
    bool success = false;
    // "Import successful!" or "Import error:" + the reason.
    std::string message;
};

// Replaces the image at `destination` by a copy of `source`: the copy (holes kept) goes to a
// temporary file beside the destination, is flushed, then renamed over it. On any failure the
// temporary file is removed and the destination is untouched. The source must be a regular
// file (a symbolic link, device, FIFO or socket is refused) other than the destination. Any
// thread.
DiskImportResult replaceDiskImage(const std::filesystem::path& source,
                                  const std::filesystem::path& destination);

}  // namespace brennix
