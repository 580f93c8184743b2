#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/Outcome.h"
#include "common/UUID.h"

namespace brennix {

class BrennixManager;
struct Disk;

// Small helpers of the machine library's file work.

// Runs `change` on the files of `bundle` (images deleted or resized), keeping the manifest of a
// copy that carries one (a template) true across it; a manifest that cannot be kept true is
// reported under `owner`. A bundle without a manifest (a machine's) is only changed.
void changeKeepingManifest(const std::filesystem::path& bundle, const std::string& owner,
                           const std::function<void()>& change);

// Whether a stored bookmark is present and not empty.
bool hasBookmark(const std::optional<std::vector<std::uint8_t>>& bookmark);

// "Invalid Virtual Machine name \"<name>\".", with the reason for a name that would hide the
// machine.
std::string invalidNameMessage(const std::string& name);

// Why `name` cannot name a machine (invalidNameMessage); none when it can (isValidMachineName).
std::optional<std::string> machineNameRefusal(const std::string& name);

// Why `name` cannot be given to something new (`noun`: "Virtual Machine", "Template",
// "Snapshot", "Network"): a comma separates names in requests and in token scopes, so a new
// name holds none. A name that already holds one stays reachable as it is.
std::optional<std::string> newNameRefusal(const std::string& name, std::string_view noun);

// What the log and an operation that needs one of them say about machines that share an
// identifier, in name order.
std::string sharedIdentifierMessage(const common::UUID& id, const std::vector<std::string>& names);

// Whether anything, a dangling symbolic link included, is at `path`.
bool itemExists(const std::filesystem::path& path);

// The images of the disks among `disks` that live in bundles (a linked clone's inherited one in
// its parent) and are not there, for the machine or template in `bundle`: it cannot start
// without them.
std::vector<std::filesystem::path> missingDiskImages(BrennixManager& library,
                                                     const std::vector<Disk>& disks,
                                                     const std::filesystem::path& bundle);

// What a person is told when the image of `disk` is missing: the disk by its name, not the host's
// path ("The image file of the disk \"Disk 1\" is missing.").
std::string missingDiskImageMessage(const Disk& disk);

// missingDiskImageMessage of the first disk of the machine `name` whose image missingDiskImages
// finds missing; none when every image is there, or when the machine's bundle or configuration
// is not there to say (the step after says that). A copy of the machine or a restore of its
// disks is refused with it before anything is spent: a copy made without the image would not
// start, and a restore would set layers over nothing.
std::optional<std::string> missingDiskImageRefusal(BrennixManager& library, const std::string& name);

// Why the copy of a bundle at `copy` (a snapshot, a template, an export) is not whole, the one
// judgment of every copy: its "config.json" does not read; its manifest (CopyManifest.h) is
// not a regular file, cannot be read or does not decode, or a file it lists is missing, not a
// regular file or of another size; a record or boot file it carries does not hold what its
// reader needs (carriedFileNotWholeReason, CopyContents.h); or one of its qcow2 layers is not a
// regular file or does not pass "qemu-img check". A copy made before copies carried a manifest
// is judged by the images of the disks its configuration names instead of a manifest: each
// there, a regular file and not shorter than its disk (disks outside the bundle and those a
// linked clone's copy reads from its parent are not the copy's to hold), its records, boot
// files and layers as any other. None when it is whole: only then may it replace a machine or
// become one.
std::optional<std::string> copyNotWholeReason(const std::filesystem::path& copy);

// The reason of a failed writeFileAtomically, without the path it already names.
std::string writeFailureDescription(const Outcome& outcome, const std::filesystem::path& path);

// Writes `text` atomically; the failure carries writeFailureDescription.
Outcome writeTextFile(const std::filesystem::path& path, const std::string& text);

// Writes the list record `text` of the snapshot or template copy being built in `staging`
// (copyRecordPath); throws the reason when it cannot be written.
void writeCopyRecord(const std::filesystem::path& staging, const std::string& text);

}  // namespace brennix
