/*
 * Binds host folders into a machine's existing folder share and takes them out again, while
 * keeping a list of what is bound. Both operations hop to the machine's queue, check the share
 * device there, and let the machine do the binding. Its callback then posts to the main queue,
 * where the list changes, the running state is refreshed and the completion runs, in that order.
 * The list is guarded by runtimeListsMutex_, since it is read and written from different queues.
 * An entry is known by a random id given at attach, and that id is what a detach asks for.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/LogManager.h"
#include "core/MainQueue.h"
#include "core/PathNames.h"
#include "core/UserDefaultManager.h"
#include "runtime/RuntimeMessages.h"
#include "runtime/VirtualMachineManager.h"

namespace brennix {

namespace {

constexpr const char* kCannotAttach = "Cannot attach shared folder: ";

// The tag the machine builder gives the folder share.
std::string shareTagSetting() {
    // With no stored setting the tag falls back to "macOS".
    return UserDefaultManager::shared().stringForKey("virtIoMount").value_or("macOS");
}

// Why `path` cannot be shared, or nothing.
std::optional<std::string> folderProblem(const std::filesystem::path& path) {
    // A relative path would depend on the working directory of the process, so it is refused
    // before the file system is asked.
    if (!path.is_absolute()) return std::string("not an absolute path");
    // stat follows symbolic links, so a link to a folder passes as a folder.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::string(std::strerror(errno));
    // stat succeeded here and set no errno, so the reason is named by hand: a path to a plain file
    // yields the text for ENOTDIR.
    if (!S_ISDIR(status.st_mode)) return std::string(std::strerror(ENOTDIR));
    return std::nullopt;
}

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while attaches and detaches go on.
std::vector<RuntimeSharedFolder> VirtualMachineManager::runtimeSharedFolders() const {
    std::lock_guard lock(runtimeListsMutex_);
    return runtimeSharedFolders_;
}

// The checks run from the device to the folder, and the first that fails decides the message. No
// entry is listed until the machine has confirmed the binding, so a failure has nothing to undo.
void VirtualMachineManager::attachSharedFolder(std::string name, std::filesystem::path path,
                                               bool readOnly,
                                               std::optional<std::vector<std::uint8_t>> bookmark,
                                               UsbCompletion completion) {
    // The share tag and the machine name are read when the call is made, not when the task runs.
    // The weak pointer keeps a queued task from prolonging the manager's life.
    vmQueue_->async([weak = weakSelf(), name = std::move(name), path = std::move(path), readOnly,
                     bookmark = std::move(bookmark), completion = std::move(completion),
                     tag = shareTagSetting(), vmName = std::string(config_.general.name)] {
        const auto self = weak.lock();
        if (!self) return;
        // Copies what it needs instead of the manager, so a failure is still reported and answered
        // when the manager is gone by then.
        const auto fail = [completion, vmName](std::string message) {
            MainQueue::shared().post([completion, vmName, message = std::move(message)] {
                reportMachineError(message, false, vmName);
                if (completion) completion(false);
            });
        };
        Machine& machine = *self->virtualMachine_;
        if (machine.shareTag() != tag) {
            fail(std::string(kCannotAttach) + "no VirtioFS device found.");
            return;
        }
        if (!machine.sharesBindable()) {
            fail(std::string(kCannotAttach) + "this host does not allow user namespaces");
            return;
        }
        // The name must be a single path component: one with a slash in it, such as "a/b", is no
        // valid share name.
        if (!isValidPathComponent(name)) {
            fail(std::string(kCannotAttach) + "invalid share name '" + name + "'");
            return;
        }
        if (const auto problem = folderProblem(path)) {
            fail(kCannotAttach + path.string() + ": " + *problem);
            return;
        }
        machine.bindShare(name, path, readOnly,
                          [weak, name, path, readOnly, bookmark, completion, vmName,
                           fail](const Outcome& outcome) {
                              if (!outcome.success) {
                                  fail(kCannotAttach + path.string() + ": " + outcome.message);
                                  return;
                              }
                              LogManager::shared().log(vmName, LogType::info,
                                                       "Attached shared folder: " + name);
                              MainQueue::shared().post([weak, name, path, readOnly, bookmark,
                                                        completion] {
                                  if (const auto self = weak.lock()) {
                                      {
                                          // The inner block frees the mutex before the refresh and
                                          // the completion, so either may read the list through
                                          // runtimeSharedFolders().
                                          std::lock_guard lock(self->runtimeListsMutex_);
                                          self->runtimeSharedFolders_.push_back(
                                              {common::UUID::random(), name, path, readOnly,
                                               bookmark});
                                      }
                                      self->configManager_.refreshRunningState();
                                  }
                                  if (completion) completion(true);
                              });
                          });
    });
}

// Looks the folder up by id, unbinds it by name, and drops the entry by id on the main queue. An
// unknown id, such as one already detached, answers false without an error message.
void VirtualMachineManager::detachSharedFolder(const common::UUID& id, UsbCompletion completion) {
    vmQueue_->async([weak = weakSelf(), id, completion = std::move(completion),
                     tag = shareTagSetting(), vmName = std::string(config_.general.name)] {
        const auto self = weak.lock();
        if (!self) return;
        std::optional<RuntimeSharedFolder> folder;
        {
            std::lock_guard lock(self->runtimeListsMutex_);
            const auto& list = self->runtimeSharedFolders_;
            const auto found = std::find_if(list.begin(), list.end(),
                                            [&](const auto& entry) { return entry.id == id; });
            // Copied out, so that the lock is not held during the machine's work and the name
            // outlives the entry.
            if (found != list.end()) folder = *found;
        }
        if (!folder) {
            MainQueue::shared().post([completion] {
                if (completion) completion(false);
            });
            return;
        }
        // Shared by both ways a detach can end. If two detaches of one id both found the entry,
        // the second erases nothing here and still answers true.
        const auto finish = [weak, id, name = folder->name, completion, vmName] {
            LogManager::shared().log(vmName, LogType::info, "Detached shared folder: " + name);
            MainQueue::shared().post([weak, id, completion] {
                if (const auto self = weak.lock()) {
                    {
                        std::lock_guard lock(self->runtimeListsMutex_);
                        std::erase_if(self->runtimeSharedFolders_,
                                      [&](const auto& entry) { return entry.id == id; });
                    }
                    self->configManager_.refreshRunningState();
                }
                if (completion) completion(true);
            });
        };
        Machine& machine = *self->virtualMachine_;
        if (machine.shareTag() != tag || !machine.sharesBindable()) {
            // The share is gone with its device: nothing left to take the folder out of.
            finish();
            return;
        }
        machine.unbindShare(folder->name, [finish, name = folder->name,
                                           vmName](const Outcome& outcome) {
            // A failed unbind is only logged: the entry still leaves the list and the completion
            // gets true.
            if (!outcome.success) {
                LogManager::shared().log(vmName, LogType::error,
                                         "Cannot detach shared folder: " + name + ": " +
                                             outcome.message);
            }
            finish();
        });
    });
}

}  // namespace brennix
