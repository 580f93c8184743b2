#include "core/MachineLocks.h"

#include <functional>
#include <map>

namespace brennix {

std::recursive_mutex& MachineLocks::lockFor(std::string_view machineName) {
    // Never destroyed, so a lock stays usable by threads that outlive static destruction.
    static std::mutex& registryMutex = *new std::mutex;
    static auto& registry =
        *new std::map<std::string, std::unique_ptr<std::recursive_mutex>, std::less<>>;

    const std::lock_guard lock(registryMutex);
    auto found = registry.find(machineName);
    if (found == registry.end()) {
        found = registry.emplace(std::string(machineName), std::make_unique<std::recursive_mutex>())
                    .first;
    }
    return *found->second;
}

MachineLocks::PairGuard::PairGuard(std::string_view first, std::string_view second) {
    std::recursive_mutex& firstMutex = lockFor(first);
    std::recursive_mutex& secondMutex = lockFor(second);
    if (&firstMutex == &secondMutex) {
        first_ = std::unique_lock(firstMutex);
        return;
    }
    first_ = std::unique_lock(firstMutex, std::defer_lock);
    second_ = std::unique_lock(secondMutex, std::defer_lock);
    std::lock(first_, second_);
}

}  // namespace brennix
