#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace brennix {

// Lets work posted to another thread use its owner only while the owner exists. Declared as
// the owner's last member, it is destroyed first: from then on posted work finds the owner
// gone, and a call running at that moment on another thread is waited for, so the owner is
// never freed under it (a store dropped on a worker while the main thread runs its notice).
class OwnerLifetime {
    struct State {
        std::recursive_mutex mutex;
        bool alive = true;
    };

public:
    // What posted work captures instead of a bare weak flag.
    class Handle {
    public:
        // Runs `work` while the owner exists and answers whether it ran.
        template <typename Work>
        bool run(Work&& work) const {
            const std::lock_guard lock(state_->mutex);
            if (!state_->alive) return false;
            std::forward<Work>(work)();
            return true;
        }

    private:
        friend class OwnerLifetime;
        explicit Handle(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    OwnerLifetime() = default;
    OwnerLifetime(const OwnerLifetime&) = delete;
    OwnerLifetime& operator=(const OwnerLifetime&) = delete;
    ~OwnerLifetime() {
        const std::lock_guard lock(state_->mutex);
        state_->alive = false;
    }

    Handle handle() const { return Handle(state_); }

private:
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brennix
