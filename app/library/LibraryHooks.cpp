/*
 * Stores optional callbacks behind one mutex and runs them on request. A setter replaces its
 * callback under the lock; a caller copies it under the lock, releases the lock and invokes the
 * copy, so a callback may itself set or call hooks without deadlock.
 */
#include "library/LibraryHooks.h"

#include <utility>

namespace brennix {

namespace {

// A copy of the hook taken under the lock, so that it runs outside it.
template <class Hook>
Hook copyOf(std::mutex& mutex, const Hook& hook) {
    const std::lock_guard lock(mutex);
    return hook;
}

}  // namespace

void LibraryHooks::setRefreshWidgetData(RefreshWidgetData hook) {
    const std::lock_guard lock(mutex_);
    // The replaced callable is destroyed while the lock is held, so destructors of what it
    // captured must not call back into this object.
    refreshWidgetData_ = std::move(hook);
}

void LibraryHooks::setRefreshShortcutParameters(RefreshShortcutParameters hook) {
    const std::lock_guard lock(mutex_);
    refreshShortcutParameters_ = std::move(hook);
}

void LibraryHooks::setRunningCountChanged(RunningCountChanged hook) {
    const std::lock_guard lock(mutex_);
    runningCountChanged_ = std::move(hook);
}

void LibraryHooks::setMainWindowIconName(MainWindowIconName hook) {
    const std::lock_guard lock(mutex_);
    mainWindowIconName_ = std::move(hook);
}

void LibraryHooks::refreshWidgetData(BrennixManager& library) const {
    // A hook replaced just after this copy still runs here, so what it captures must outlive calls
    // already under way.
    if (const auto hook = copyOf(mutex_, refreshWidgetData_)) {
        hook(library);
    }
}

void LibraryHooks::refreshShortcutParameters() const {
    if (const auto hook = copyOf(mutex_, refreshShortcutParameters_)) {
        hook();
    }
}

void LibraryHooks::runningCountChanged(int count) const {
    if (const auto hook = copyOf(mutex_, runningCountChanged_)) {
        hook(count);
    }
}

std::optional<std::string> LibraryHooks::mainWindowIconName(const std::string& machineName) const {
    if (const auto hook = copyOf(mutex_, mainWindowIconName_)) {
        return hook(machineName);
    }
    return std::nullopt;
}

}  // namespace brennix
