#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace brennix::common {

// Process-wide instances (the settings stores, the log, the event bus, ...) are created on
// first use from the environment of that moment and live until the process ends. Tests start
// each case afresh through `resetSharedInstances()`.
void registerSharedInstanceReset(std::function<void()> reset);
void resetSharedInstances();

// The slot behind one class's `shared()`:
//   LogManager& LogManager::shared() {
//       static SharedInstance<LogManager> instance;
//       return instance.get([] { return std::make_unique<LogManager>(); });
//   }
template <class T>
class SharedInstance {
public:
    SharedInstance() {
        registerSharedInstanceReset([this] {
            std::unique_ptr<T> old;
            {
                std::lock_guard lock(mutex_);
                current_.store(nullptr, std::memory_order_release);
                old = std::move(instance_);
            }
        });
    }

    // Once made, the instance is answered without the lock: the server's loops ask for the
    // settings stores on every request, and a lock shared by all of them costs each a cache miss.
    template <class Factory>
    T& get(Factory&& factory) {
        if (T* made = current_.load(std::memory_order_acquire)) return *made;
        std::lock_guard lock(mutex_);
        if (!instance_) {
            instance_ = factory();
            current_.store(instance_.get(), std::memory_order_release);
        }
        return *instance_;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<T> instance_;
    std::atomic<T*> current_{nullptr};
};

}  // namespace brennix::common
