/*
 * Decides what may be done to a disk's image and swaps that image for a chosen file. The bundle
 * lookups turn the stored name and the configuration type into a folder, into none, or into a
 * failed read that carries its message. The size proposal takes a bundle its caller has already
 * looked up, while diskChangeRefusal looks up the write bundle itself. replaceDiskImage tests
 * nothing but the files, so a caller has to ask diskChangeRefusal first to respect running
 * machines, linked clones and checkpoints. No state is kept between calls.
 */
#include "ui/configeditor/model/DiskPageLogic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/RegularFile.h"
#include "core/BundleLayout.h"
#include "core/FileUtilities.h"
#include "platform/fs/FileDescriptor.h"
#include "platform/fs/TreeCopy.h"
#include "stores/TemplateManager.h"

namespace brennix {

bool isExistingDisk(const Disk& disk, const DiskPageInputs& inputs) {
    // Only the id counts, so a disk renamed in the editor is still existing, and one added since
    // loading is not.
    return std::find(inputs.oldDisks.begin(), inputs.oldDisks.end(), disk.id) !=
           inputs.oldDisks.end();
}

bool isResizableDisk(const Disk& disk, const DiskPageInputs& inputs) {
    return isExistingDisk(disk, inputs) && inputs.configType != ConfigType::snapshot &&
           !disk.isExternal();
}

// Has no external test, so an external disk present on load passes here although isResizableDisk
// turns it down.
bool offersDiskImport(const Disk& disk, const DiskPageInputs& inputs) {
    return isExistingDisk(disk, inputs) && inputs.configType != ConfigType::snapshot;
}

namespace {

using BundleRead = common::StoredRead<std::optional<std::filesystem::path>>;

BundleRead templateBundle(BrennixManager& manager, const std::string& name) {
    // Without an application folder the answer is a successful read of none, which callers can
    // tell from a template list that failed to read.
    if (!manager.appURL()) return std::optional<std::filesystem::path>();
    return TemplateManager(manager).bundleURLForTemplate(name);
}

}  // namespace

BundleRead diskBundle(BrennixManager& manager, const DiskPageInputs& inputs) {
    if (inputs.originalName.empty()) return std::optional<std::filesystem::path>();
    switch (inputs.configType) {
        case ConfigType::virtualMachine: return manager.bundleURL(inputs.originalName);
        case ConfigType::template_: return templateBundle(manager, inputs.originalName);
        case ConfigType::snapshot: return std::optional<std::filesystem::path>();
    }
    return std::optional<std::filesystem::path>();
}

// Differs from diskBundle for a snapshot: that one answers none, this one looks originalName up
// among the templates.
BundleRead diskWriteBundle(BrennixManager& manager, const DiskPageInputs& inputs) {
    if (inputs.originalName.empty()) return std::optional<std::filesystem::path>();
    if (inputs.configType == ConfigType::virtualMachine) {
        return manager.bundleURL(inputs.originalName);
    }
    return templateBundle(manager, inputs.originalName);
}

std::optional<DiskSizeSync> syncDiskSize(const Disk& disk, const DiskPageInputs& inputs,
                                         const std::optional<std::filesystem::path>& bundle) {
    // None tells the page to keep its values; a disk new in this editing has no stored image to
    // measure.
    if (!isExistingDisk(disk, inputs) || disk.isExternal() || !bundle) return std::nullopt;
    DiskSizeSync sync{disk.size, 0};
    const auto image = diskImagePath(*bundle, disk.id);
    std::error_code error;
    // Only a fixed disk takes its size from the file. Other types, and a fixed disk whose image is
    // missing, keep the configured size; the error code overload keeps a failed lookup from
    // throwing.
    if (disk.type == DiskType::fixed && std::filesystem::exists(image, error)) {
        sync.size = fileSizeAtPath(image);
    }
    // A fixed disk configured at 40 whose image measures 64 gives size 64 and proposal 74; without
    // the image it gives 40 and 50.
    sync.newSize = sync.size + 10;
    return sync;
}

std::optional<std::string> resizeGuardMessage(const DiskRemovalCheckResult& check,
                                              const std::string& diskName) {
    return diskGuardMessage(check, diskName, "resize");
}

std::optional<std::string> diskGuardMessage(const DiskRemovalCheckResult& check,
                                            const std::string& diskName, const std::string& verb) {
    switch (check.kind) {
        case DiskRemovalCheckResult::Kind::free: return std::nullopt;
        case DiskRemovalCheckResult::Kind::inheritedFromParent:
            return "Cannot " + verb + " disk '" + diskName +
                   "': it is inherited from this clone's parent VM and has no independent image "
                   "of its own.";
        case DiskRemovalCheckResult::Kind::usedByLinkedClones: {
            std::string names;
            for (const auto& name : check.cloneNames) {
                // The separator goes before each name but the first: "a" and "b" become "a, b".
                if (!names.empty()) names += ", ";
                names += name;
            }
            return "Cannot " + verb + " disk '" + diskName +
                   "': linked clone(s) depend on its current state: " + names +
                   ". Delete them first.";
        }
        // When the record of clones can't be read, dependent clones can't be ruled out, so the
        // change is refused with the reason.
        case DiskRemovalCheckResult::Kind::ledgerUnreadable:
            return "Cannot " + verb + " disk '" + diskName + "': " + check.reason;
    }
    return std::nullopt;
}

std::optional<std::string> diskChangeRefusal(BrennixManager& manager, const DiskPageInputs& inputs,
                                             const Disk& disk, const std::string& verb) {
    const std::string& machine = inputs.originalName;
    const std::string diskName = disk.name.str();
    // These checks need a stored machine; a template or a machine not yet saved goes straight to
    // the checkpoint test. The first reason found is returned.
    if (inputs.configType == ConfigType::virtualMachine && !machine.empty()) {
        // Comes first because the checks below go by name alone and would otherwise judge another
        // machine that has taken the name.
        if (auto replaced =
                manager.targetRefusal(MachineTarget::openedOn(machine, inputs.machineId))) {
            return replaced;
        }
        if (auto running = manager.notStoppedRefusal(
                machine, "Cannot " + verb + " disk '" + diskName + "' while " + machine +
                             " is running. Stop the VM first.")) {
            return running;
        }
        // A suspended machine passes the running check above, but its saved state belongs to the
        // disk contents at the moment of suspension.
        if (manager.hasSuspendState(machine)) {
            return "Cannot " + verb + " disk '" + diskName + "' while " + machine +
                   " is suspended. Start and stop the VM first.";
        }
        if (auto guard = diskGuardMessage(manager.diskRemovalCheck(machine, disk.id), diskName,
                                          verb)) {
            return guard;
        }
    }
    // The checkpoints' layers and the active overlay rest on the image as it is.
    // A change is refused when the template list does not say where the image is.
    const auto bundle = diskWriteBundle(manager, inputs);
    if (!bundle) return bundle.message();
    if (*bundle) {
        std::error_code error;
        // symlink_status does not follow links, so an overlay path that is a dangling link still
        // counts as a checkpoint.
        if (std::filesystem::exists(
                std::filesystem::symlink_status(activeOverlayPath(**bundle, disk.id), error))) {
            return "Cannot " + verb + " disk '" + diskName + "' while it has checkpoints";
        }
    }
    return std::nullopt;
}

std::string importQuestion(const std::string& diskName) {
    return "Replace the contents of disk " + diskName + " with the chosen image?";
}

namespace {

DiskImportResult importFailure(const std::string& reason) {
    return {false, std::string(diskmessage::kImportError) + reason};
}

// A name in the destination's folder that nothing uses yet.
std::filesystem::path temporaryImagePath(const std::filesystem::path& destination) {
    // Staying in the destination's folder keeps the later rename within one file system, where it
    // replaces the image in one step.
    const auto folder = destination.parent_path();
    const std::string stem = "." + destination.filename().string() + ".import-";
    for (int attempt = 0;; ++attempt) {
        // For "disk.img" in process 812 the first candidate is ".disk.img.import-812-0", then "-1"
        // and so on while names are taken.
        auto candidate = folder / (stem + std::to_string(::getpid()) + "-" +
                                   std::to_string(attempt));
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(candidate, error))) {
            return candidate;
        }
    }
}

}  // namespace

DiskImportResult replaceDiskImage(const std::filesystem::path& source,
                                  const std::filesystem::path& destination) {
    struct stat sourceStatus {};
    // lstat looks at the path itself, so a symbolic link fails the regular file test below instead
    // of being followed.
    if (::lstat(source.c_str(), &sourceStatus) != 0) {
        return importFailure(source.string() + ": " + systemErrorText(errno));
    }
    if (!S_ISREG(sourceStatus.st_mode)) {
        return importFailure(source.string() + " is not a regular file");
    }
    struct stat destinationStatus {};
    // Device and inode together identify a file, so a hard link or another spelling of the path is
    // caught too. A destination that does not exist passes.
    if (::stat(destination.c_str(), &destinationStatus) == 0 &&
        destinationStatus.st_dev == sourceStatus.st_dev &&
        destinationStatus.st_ino == sourceStatus.st_ino) {
        return importFailure(source.string() + " is the disk's own image");
    }
    {
        // The copy goes by the reported size: a pseudo-file that reports none but refuses every
        // read would otherwise replace the disk with an empty image.
        const common::OpenedFile readable =
            common::openRegularFile(source, common::FileOpening::readingPart(1));
        if (!readable) return importFailure(source.string() + ": " + readable.failure);
        char first = 0;
        // Only a read error refuses the source; a regular file that is truly empty returns 0 and
        // passes.
        if (::pread(readable.descriptor.get(), &first, 1, 0) < 0) {
            return importFailure(source.string() + ": " + systemErrorText(errno));
        }
    }

    const auto temporary = temporaryImagePath(destination);
    try {
        // Removes its partial copy itself when it fails.
        copyFile(source, temporary);
    } catch (const std::exception& error) {
        return importFailure(error.what());
    }
    // From here until the rename a full copy lies beside the destination, so each failure has to
    // remove it. The reason is built before the call, so unlink can't overwrite the errno it
    // reports.
    const auto discard = [&temporary](const std::string& reason) {
        ::unlink(temporary.c_str());
        return importFailure(reason);
    };
    {
        const common::OpenedFile copy = common::openRegularFile(
            temporary, common::FileOpening::withoutReading(common::FileAccess::read,
                                                           common::LinkHandling::refuse));
        if (!copy) return discard(temporary.string() + ": " + copy.failure);
        // The data must be on disk before the rename; otherwise a crash could leave the disk's
        // name pointing at an incomplete image.
        if (::fsync(copy.descriptor.get()) != 0) {
            return discard(temporary.string() + ": " + systemErrorText(errno));
        }
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        return discard(destination.string() + ": " + systemErrorText(errno));
    }
    // The rename itself reaches the disk with the folder.
    const FileDescriptor folder(
        ::open(destination.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Its result is not checked: the rename has already taken effect, so the import counts as
    // successful either way.
    if (folder.isOpen()) ::fsync(folder.get());
    return {true, diskmessage::kImportSuccessful};
}

}  // namespace brennix
