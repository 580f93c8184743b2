#pragma once

#include <filesystem>
#include <functional>
#include <thread>

#include "platform/fs/FileDescriptor.h"

namespace brennix {

// Tells of every change to one file, whether it is written in place or replaced by a rename
// (as stores write), through the kernel's notifications on its folder (inotify): `changed`
// runs on the watch's own thread soon after each change, never after the watch is destroyed.
// A folder that cannot be watched tells nothing; `watching` says so.
class FileWatch {
public:
    FileWatch(std::filesystem::path file, std::function<void()> changed);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    bool watching() const { return thread_.joinable(); }

private:
    void run();

    const std::filesystem::path file_;
    const std::function<void()> changed_;
    FileDescriptor notify_;
    // Written once to end the thread.
    FileDescriptor stop_;
    std::thread thread_;
};

}  // namespace brennix
