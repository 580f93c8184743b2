/*
 * Turns inotify events on a folder into calls of one function when they concern the watched file
 * name. The constructor opens the two descriptors, adds the watch and starts the thread last, so a
 * joinable thread means the whole setup worked. The thread sleeps in poll on both descriptors; the
 * destructor wakes it through the eventfd and joins it before the members go.
 */
#include "platform/fs/FileWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace brennix {

namespace {

constexpr std::uint32_t kFileEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_MODIFY;

}  // namespace

FileWatch::FileWatch(std::filesystem::path file, std::function<void()> changed)
    : file_(std::move(file)), changed_(std::move(changed)) {
    notify_ = FileDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    stop_ = FileDescriptor(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!notify_.isOpen() || !stop_.isOpen()) return;
    const std::filesystem::path folder =
        file_.has_parent_path() ? file_.parent_path() : std::filesystem::path(".");
    // The folder, not the file: a file replaced by a rename is a new file.
    if (::inotify_add_watch(notify_.get(), folder.c_str(), kFileEvents | IN_ONLYDIR) < 0) return;
    thread_ = std::thread([this] { run(); });
}

FileWatch::~FileWatch() {
    // No thread runs when a step of the setup failed, so there is nothing to wake or join.
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    // Tried again after a signal: poll waits without a time limit, so a lost wake-up would leave
    // the join waiting for good.
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void FileWatch::run() {
    const std::string name = file_.filename().string();
    alignas(inotify_event) std::array<char, 4096> buffer{};
    while (true) {
        std::array<pollfd, 2> entries{{{notify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}}};
        if (::poll(entries.data(), entries.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the events, so changes still queued at the stop are dropped.
        if (entries[1].revents != 0) return;
        bool touched = false;
        // Reads until the non-blocking descriptor has no more, so a burst of events ends in one
        // call of `changed_`.
        while (true) {
            const ssize_t count = ::read(notify_.get(), buffer.data(), buffer.size());
            if (count <= 0) break;
            for (ssize_t at = 0; at < count;) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + at, sizeof event);
                const char* eventName = buffer.data() + at + sizeof(inotify_event);
                // An overflow means the kernel dropped events, perhaps one for this file, so it
                // counts as a change. Names are padded with null bytes, hence strnlen.
                if ((event.mask & IN_Q_OVERFLOW) != 0 ||
                    (event.len > 0 && name == std::string(eventName, ::strnlen(eventName, event.len)))) {
                    touched = true;
                }
                // Records vary in length: a 16-byte header with `len` 16 puts the next one 32
                // bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            }
        }
        // Runs on this thread, so the destructor waits for a call in progress to return.
        if (touched && changed_) changed_();
    }
}

}  // namespace brennix
