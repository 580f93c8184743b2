#include "core/MainQueue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace brennix {

namespace {
std::atomic<MainQueue*> installedQueue{nullptr};
}

void MainQueue::install(MainQueue* queue) { installedQueue.store(queue); }

bool MainQueue::isInstalled() { return installedQueue.load() != nullptr; }

MainQueue& MainQueue::shared() {
    MainQueue* queue = installedQueue.load();
    if (queue == nullptr) {
        std::fputs("MainQueue used before one was installed\n", stderr);
        std::abort();
    }
    return *queue;
}

}  // namespace brennix
