#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brennix {

// The process-wide per-machine locks: one recursive mutex for each machine name (names are
// compared exactly). Whoever changes a machine's files (rename, delete, clone, snapshots,
// checkpoints, linked clones) holds the lock of each machine name involved during the file
// steps, never while waiting for the main thread. A lock, once made, lives as long as the
// process, so the reference stays valid.
class MachineLocks {
public:
    static std::recursive_mutex& lockFor(std::string_view machineName);

    // Holds the locks of two names at once, without deadlock whatever the order of the names;
    // the same name twice is locked once (recursively). Make it before holding either lock:
    // a thread that already holds one cannot give it up while it waits for the other.
    class PairGuard {
    public:
        PairGuard(std::string_view first, std::string_view second);
        PairGuard(const PairGuard&) = delete;
        PairGuard& operator=(const PairGuard&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> first_;
        std::unique_lock<std::recursive_mutex> second_;
    };
};

// Holds one machine's lock for its scope.
using MachineLockGuard = std::lock_guard<std::recursive_mutex>;

}  // namespace brennix
