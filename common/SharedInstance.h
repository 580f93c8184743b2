#pragma once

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
                old = std::move(instance_);
            }
        });
    }

    template <class Factory>
    T& get(Factory&& factory) {
        std::lock_guard lock(mutex_);
        if (!instance_) instance_ = factory();
        return *instance_;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<T> instance_;
};

}  // namespace brennix::common
