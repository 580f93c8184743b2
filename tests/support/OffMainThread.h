#pragma once

#include <future>
#include <utility>

namespace brennix::test {

// What `work` answers, run on a thread of its own and waited for: a fixture's copies of a
// machine's files (snapshots, templates, disk images) run off the main thread, as the stores'
// workers run them in the application, since the main thread opens no disk image for a whole
// read.
template <typename Work>
auto offMainThread(Work&& work) {
    return std::async(std::launch::async, std::forward<Work>(work)).get();
}

}  // namespace brennix::test
