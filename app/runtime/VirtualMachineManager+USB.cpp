/*
 * Attaches disk images and host USB devices to a machine and detaches them, with one list for each
 * kind. An attach appends an entry with an empty device id before it asks the machine, and the
 * machine's callback then fills in the id or the entry is dropped. A detach takes a position in
 * the list, copies the entry found there and later removes it by device id. Work runs on the
 * machine's queue, and both lists are touched under runtimeListsMutex_. Disk operations answer
 * their completion on the main queue, while passthrough operations answer it directly where the
 * work ends and post just the error report and the refresh.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/RegularFile.h"
#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/RemoteRequest.h"
#include "library/BrennixManager.h"
#include "runtime/RuntimeMessages.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

constexpr const char* kNoUsbControllerText = "No USB controller found in VM.";

// Opens the disk image for the emulator, or answers why it cannot be used.
int openDiskImage(const std::filesystem::path& path, bool readOnly, std::string& error) {
    // The access asked for follows readOnly, so an image that cannot be written fails here when it
    // is to be attached writable.
    common::OpenedFile opened = common::openRegularFile(
        path, common::FileOpening::withoutReading(readOnly ? common::FileAccess::read
                                                           : common::FileAccess::readWrite));
    if (!opened) {
        // A folder is said as anything else that is not an image file.
        error = opened.error == EISDIR ? "not a regular file" : opened.failure;
        return -1;
    }
    // Ownership of the descriptor passes to the caller, who must close it.
    return opened.descriptor.release();
}

// The entry an attach appended and still waits for its device id: the last one of that name.
std::vector<UsbDevice>::iterator pendingEntry(std::vector<UsbDevice>& list,
                                              const std::string& path,
                                              std::optional<std::uint64_t> accessory) {
    // Walks backwards, stepping before it looks, because end() itself cannot be read; an empty
    // list skips the loop. With entries a (id set), a (no id), b (no id), a search for "a" passes
    // b and returns the second entry.
    for (auto it = list.end(); it != list.begin();) {
        --it;
        if (it->device.deviceId.empty() && it->path == path && it->accessory == accessory) {
            return it;
        }
    }
    return list.end();
}

// Removes the first match at most. An id no longer in the list is no error, so a removal may come
// after the entry has already gone.
void removeEntryWithId(std::vector<UsbDevice>& list, const std::string& deviceId) {
    const auto found = std::find_if(list.begin(), list.end(), [&](const UsbDevice& entry) {
        return entry.device.deviceId == deviceId;
    });
    if (found != list.end()) list.erase(found);
}

// Reports a failure of a passthrough operation on the main queue, as a remote request's own
// when `remote` (the operation was started while one was being handled).
void reportPassthroughError(std::string message, std::string vmName, bool remote) {
    MainQueue::shared().post([message = std::move(message), vmName = std::move(vmName), remote] {
        // The optional lets one path serve both cases: the scope, when made, lasts until the end
        // of this task and so covers the report below.
        std::optional<RemoteRequestScope> scope;
        if (remote) scope.emplace();
        reportMachineError(message, false, vmName);
    });
}

// Callers may pass an empty completion. It runs on the calling thread, so whoever needs the main
// queue must post this call.
void call(const VirtualMachineManager::UsbCompletion& completion, bool success) {
    if (completion) completion(success);
}

}  // namespace

// A snapshot under the lock. Positions in it are what detachUSBDisk takes, but that method looks
// the index up in the list as it stands when its task runs. An entry still waiting for its device
// id is included.
std::vector<UsbDevice> VirtualMachineManager::usbDevices() const {
    std::lock_guard lock(runtimeListsMutex_);
    return usbDevices_;
}

// The same kind of snapshot for passthrough devices; its positions go with detachUSBPassthrough
// and not with the disk list.
std::vector<UsbDevice> VirtualMachineManager::usbPassthroughDevices() const {
    std::lock_guard lock(runtimeListsMutex_);
    return usbPassthroughDevices_;
}

// Opens the image, lists it as pending, then hands the descriptor to the machine. Each failure
// after the listing drops the entry again before the completion gets false.
void VirtualMachineManager::attachUSBDisk(const std::filesystem::path& path, bool readOnly,
                                          UsbCompletion completion) {
    vmQueue_->async([weak = weakSelf(), path, readOnly, completion = std::move(completion),
                     vmName = std::string(config_.general.name)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        // Entries and messages carry just the file name, not the full path, so the later search
        // for the pending entry must use this same name.
        const std::string fileName = path.filename().string();
        // Without a message the failure is silent: the completion gets false and nothing is
        // reported. With one, the report comes before the completion.
        auto fail = [completion, vmName](std::optional<std::string> message) {
            MainQueue::shared().post([completion, vmName, message] {
                if (message) reportMachineError(*message, false, vmName);
                call(completion, false);
            });
        };

        std::string error;
        // Opened before anything is listed, so an unusable image leaves no entry behind. A folder
        // named disk.img gives "Failed to attach: disk.img not a regular file".
        const int fd = openDiskImage(path, readOnly, error);
        if (fd < 0) {
            fail("Failed to attach: " + fileName + " " + error);
            return;
        }
        {
            std::lock_guard lock(self->runtimeListsMutex_);
            // The empty device id marks the entry as pending, and the missing accessory tells a
            // disk from a host device; pendingEntry matches on both.
            self->usbDevices_.push_back(
                {fileName, {UsbDeviceHandle::Kind::massStorage, {}}, std::nullopt});
        }
        // Undoes the append above. It finds the entry by search and not by position, as other
        // entries may have come or gone before the machine answers.
        auto dropEntry = [weak, fileName] {
            if (const auto self = weak.lock()) {
                std::lock_guard lock(self->runtimeListsMutex_);
                const auto entry = pendingEntry(self->usbDevices_, fileName, std::nullopt);
                if (entry != self->usbDevices_.end()) self->usbDevices_.erase(entry);
            }
        };
        Machine& machine = *self->virtualMachine_;
        // Storage is attached to an xHCI controller only. This path returns before the common
        // close below, so it has to close the descriptor itself.
        if (machine.usbController() != UsbControllerKind::xhci) {
            ::close(fd);
            dropEntry();
            fail(std::nullopt);
            return;
        }
        // The callback may outlive both this task and the manager, so it holds copies and a weak
        // pointer.
        machine.attachUsbStorage(
            fd, readOnly,
            [weak, fileName, vmName, completion, fail, dropEntry](const Outcome& outcome,
                                                                  const std::string& deviceId) {
                if (!outcome.success) {
                    dropEntry();
                    fail("Failed to attach: " + fileName + " " + outcome.message);
                    return;
                }
                if (const auto self = weak.lock()) {
                    std::lock_guard lock(self->runtimeListsMutex_);
                    const auto entry = pendingEntry(self->usbDevices_, fileName, std::nullopt);
                    // From here on the entry is no longer pending, and a detach can name the
                    // device to the machine by this id.
                    if (entry != self->usbDevices_.end()) entry->device.deviceId = deviceId;
                }
                LogManager::shared().log(vmName, LogType::info, "Successfully attached: " + fileName);
                MainQueue::shared().post([weak, completion] {
                    // The refresh comes before the completion, so the completion runs after the
                    // running state was brought up to date.
                    if (const auto self = weak.lock()) self->configManager_.refreshRunningState();
                    call(completion, true);
                });
            });
        ::close(fd);
    });
}

// Copies the entry at the index, asks the machine to detach its device, and removes the entry once
// that succeeded. On failure the entry stays listed.
void VirtualMachineManager::detachUSBDisk(std::size_t index, UsbCompletion completion) {
    vmQueue_->async([weak = weakSelf(), index, completion = std::move(completion),
                     vmName = std::string(config_.general.name)]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        std::optional<UsbDevice> entry;
        {
            std::lock_guard lock(self->runtimeListsMutex_);
            // The index is unsigned, so the upper bound is the only check needed: with two
            // entries, 0 and 1 are found and 2 leaves the entry empty.
            if (index < self->usbDevices_.size()) entry = self->usbDevices_[index];
        }
        Machine& machine = *self->virtualMachine_;
        // The entry is tested first, since the kind can be read only when one was found. None of
        // these cases reports an error; the completion just gets false.
        if (!entry || entry->device.kind != UsbDeviceHandle::Kind::massStorage ||
            machine.usbController() != UsbControllerKind::xhci) {
            MainQueue::shared().post([completion] { call(completion, false); });
            return;
        }
        machine.detachUsbDevice(
            entry->device.deviceId,
            [weak, entry = *entry, vmName, completion](const Outcome& outcome) {
                if (!outcome.success) {
                    MainQueue::shared().post([entry, vmName, completion, outcome] {
                        reportMachineError(
                            "Failed to Detach: " + entry.path + ". " + outcome.message, false,
                            vmName);
                        call(completion, false);
                    });
                    return;
                }
                if (const auto self = weak.lock()) {
                    std::lock_guard lock(self->runtimeListsMutex_);
                    // Removed by device id and not by index, because positions may have shifted
                    // while the machine was detaching.
                    removeEntryWithId(self->usbDevices_, entry.device.deviceId);
                }
                LogManager::shared().log(vmName, LogType::info,
                                         "Successfully detached: " + entry.path);
                MainQueue::shared().post([weak, completion] {
                    if (const auto self = weak.lock()) self->configManager_.refreshRunningState();
                    call(completion, true);
                });
            });
    });
}

// Checks access to the host device, lists it as pending under its registry id, and attaches it by
// bus number and device address. The completion is called directly, before the error report or the
// refresh is posted, so it must not count on the main queue.
void VirtualMachineManager::attachUSBPassthrough(const HostUsbDevice& device, std::string name,
                                                 UsbCompletion completion) {
    // Whether a remote request is being handled is asked now, on the caller's side; by the time
    // the task runs, that request may be over.
    vmQueue_->async([weak = weakSelf(), device, name = std::move(name),
                     completion = std::move(completion),
                     vmName = std::string(config_.general.name),
                     remote = isHandlingRemoteRequest()]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        auto report = [vmName, remote](std::string message) {
            reportPassthroughError(std::move(message), vmName, remote);
        };
        // Done before the entry is appended, so a device that cannot be opened needs no clean-up.
        const auto access = checkUsbDeviceAccess(device, self->services_.usbDeviceRoot);
        if (!access.success) {
            call(completion, false);
            report("Failed to create USB passthrough device: " + access.message);
            return;
        }
        {
            std::lock_guard lock(self->runtimeListsMutex_);
            self->usbPassthroughDevices_.push_back(
                {name, {UsbDeviceHandle::Kind::passthrough, {}}, device.registryID});
        }
        Machine& machine = *self->virtualMachine_;
        if (machine.usbController() != UsbControllerKind::xhci) {
            {
                std::lock_guard lock(self->runtimeListsMutex_);
                // Takes back the entry appended just above; the machine has not been asked for
                // anything yet. The inner block frees the lock before the completion runs.
                self->usbPassthroughDevices_.pop_back();
            }
            call(completion, false);
            report(kNoUsbControllerText);
            return;
        }
        machine.attachUsbHost(
            device.busNumber, device.deviceAddress,
            [weak, name, registryID = device.registryID, vmName, completion, report](
                const Outcome& outcome, const std::string& deviceId) {
                const auto self = weak.lock();
                if (!outcome.success) {
                    if (self) {
                        std::lock_guard lock(self->runtimeListsMutex_);
                        std::erase_if(self->usbPassthroughDevices_, [&](const UsbDevice& entry) {
                            return entry.accessory == registryID;
                        });
                    }
                    call(completion, false);
                    report("Failed to attach USB device: " + outcome.message);
                    return;
                }
                if (self) {
                    std::lock_guard lock(self->runtimeListsMutex_);
                    // Name and registry id must both match, and the id must still be empty, so a
                    // device attached earlier keeps the id it has.
                    const auto entry = pendingEntry(self->usbPassthroughDevices_, name, registryID);
                    if (entry != self->usbPassthroughDevices_.end()) {
                        entry->device.deviceId = deviceId;
                    }
                }
                LogManager::shared().log(vmName, LogType::info,
                                         "USB passthrough attached: " + name);
                call(completion, true);
                MainQueue::shared().post([weak] {
                    if (const auto self = weak.lock()) self->configManager_.refreshRunningState();
                });
            });
    });
}

// With `reclaimed` set, the device counts as gone whatever the machine answers: a failed detach
// then still removes the entry and answers true. Without it, a failure keeps the entry and is
// reported.
void VirtualMachineManager::detachUSBPassthrough(std::size_t index, UsbCompletion completion,
                                                 bool reclaimed) {
    vmQueue_->async([weak = weakSelf(), index, completion = std::move(completion), reclaimed,
                     vmName = std::string(config_.general.name),
                     remote = isHandlingRemoteRequest()]() mutable {
        const auto self = weak.lock();
        if (!self) return;
        auto refresh = [weak] {
            MainQueue::shared().post([weak] {
                if (const auto self = weak.lock()) self->configManager_.refreshRunningState();
            });
        };
        Machine& machine = *self->virtualMachine_;
        std::optional<UsbDevice> entry;
        {
            std::lock_guard lock(self->runtimeListsMutex_);
            if (index < self->usbPassthroughDevices_.size()) {
                entry = self->usbPassthroughDevices_[index];
                // The state is asked only for a valid index, so an index out of range goes on to
                // the check below and answers false even when the machine is stopped.
                const auto state = machine.state();
                if (state == MachineState::stopped || state == MachineState::stopping) {
                    // Nothing to take back from a machine that is gone or going.
                    self->usbPassthroughDevices_.erase(self->usbPassthroughDevices_.begin() +
                                                       static_cast<std::ptrdiff_t>(index));
                    entry.reset();
                    call(completion, true);
                    refresh();
                    return;
                }
            }
        }
        // Reached with no entry when the index was out of range; this answers false without a
        // report, while a missing controller is also reported.
        if (!entry || entry->device.kind != UsbDeviceHandle::Kind::passthrough) {
            call(completion, false);
            return;
        }
        if (machine.usbController() != UsbControllerKind::xhci) {
            call(completion, false);
            reportPassthroughError(kNoUsbControllerText, vmName, remote);
            return;
        }
        machine.detachUsbDevice(entry->device.deviceId, [weak, entry = *entry, vmName, completion,
                                                         reclaimed, remote,
                                                         refresh](const Outcome& outcome) {
            // Failure with `reclaimed` false stops here. Success, or failure with `reclaimed`
            // true, goes on to remove the entry.
            if (!outcome.success && !reclaimed) {
                call(completion, false);
                reportPassthroughError("Failed to detach USB device: " + outcome.message, vmName,
                                       remote);
                return;
            }
            if (const auto self = weak.lock()) {
                std::lock_guard lock(self->runtimeListsMutex_);
                removeEntryWithId(self->usbPassthroughDevices_, entry.device.deviceId);
            }
            // The outcome picks the wording, so the log tells a real detach from a device that was
            // dropped although the detach failed.
            LogManager::shared().log(vmName, LogType::info,
                                     (outcome.success ? "USB passthrough detached: "
                                                      : "USB passthrough device reclaimed by system: ") +
                                         entry.path);
            call(completion, true);
            refresh();
        });
    });
}

}  // namespace brennix
