#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "model/MachineState.h"

namespace brennix {

// What the machine library uses of a machine's run-time manager. The runtime derives its
// manager from it; the library keeps one per machine name. Handles live in
// std::shared_ptr (the delayed dismissal holds only a weak one).
class MachineHandle : public std::enable_shared_from_this<MachineHandle> {
public:
    static constexpr std::chrono::milliseconds kDismissDelay{1000};

    virtual ~MachineHandle() = default;

    // The machine's current run state; callable from any thread.
    virtual MachineState state() const = 0;

    // The action that closes what shows the machine (its window); replaces an earlier one.
    void setDismiss(std::function<void()> action);
    // Runs the stored action, if any, on the calling thread.
    void dismiss();
    // Posts dismiss() on the main queue one second from now; nothing happens when the handle
    // is gone by then.
    void dismissWindowAfterDelay();
    // The library has let go of the handle of a machine that does not run and will not hand it
    // out again (main thread): whatever the handle's run keeps alive besides the library lets
    // go of it too. Default: nothing.
    virtual void release() {}

private:
    mutable std::mutex dismissMutex_;
    std::function<void()> dismiss_;
};

}  // namespace brennix
