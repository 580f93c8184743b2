/*
 * Keeps one replaceable close action per machine handle and runs it either at once or later from
 * the main queue.
 */
#include "core/MachineHandle.h"

#include <utility>

#include "core/MainQueue.h"

namespace brennix {

void MachineHandle::setDismiss(std::function<void()> action) {
    const std::lock_guard lock(dismissMutex_);
    dismiss_ = std::move(action);
}

void MachineHandle::dismiss() {
    // Copied out so the action runs without dismissMutex_, which is not recursive: an action that
    // calls setDismiss would otherwise lock it twice.
    std::function<void()> action;
    {
        const std::lock_guard lock(dismissMutex_);
        action = dismiss_;
    }
    if (action) {
        action();
    }
}

void MachineHandle::dismissWindowAfterDelay() {
    MainQueue::shared().postAfter(kDismissDelay, [handle = weak_from_this()] {
        if (const auto strong = handle.lock()) {
            strong->dismiss();
        }
    });
}

}  // namespace brennix
