#include "common/SharedInstance.h"

#include <vector>

namespace brennix::common {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::function<void()>> resets;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

void registerSharedInstanceReset(std::function<void()> reset) {
    std::lock_guard lock(registry().mutex);
    registry().resets.push_back(std::move(reset));
}

void resetSharedInstances() {
    std::vector<std::function<void()>> resets;
    {
        std::lock_guard lock(registry().mutex);
        resets = registry().resets;
    }
    // Later instances may use earlier ones while they shut down: undo in reverse order.
    for (auto it = resets.rbegin(); it != resets.rend(); ++it) (*it)();
}

}  // namespace brennix::common
