#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace brennix::test {

// While it lives, no descriptor can be made in this process: the soft limit is lowered to the
// lowest free descriptor, so that every open, accept or dup fails with EMFILE. Another thread
// of the process (a server's loop, a log writer) may close a descriptor meanwhile and so free a
// place under the limit: `takeFreed()` takes every such place again, and the constructor does so
// once, so that `spent()` holds when it returns.
class DescriptorsSpent {
public:
    DescriptorsSpent() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int lowestFree = ::dup(0);
        if (lowestFree < 0) return;
        ::close(lowestFree);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        takeFreed();
    }
    ~DescriptorsSpent() { restore(); }
    DescriptorsSpent(const DescriptorsSpent&) = delete;
    DescriptorsSpent& operator=(const DescriptorsSpent&) = delete;

    // Takes every place under the limit that another thread freed since.
    void takeFreed() {
        if (!lowered_) return;
        for (int taken = ::dup(0); taken >= 0; taken = ::dup(0)) held_.push_back(taken);
    }
    // Whether the limit was lowered and no descriptor can be made right now.
    bool spent() const {
        if (!lowered_) return false;
        const int probe = ::dup(0);
        if (probe < 0) return true;
        ::close(probe);
        return false;
    }
    // Gives the places taken and the limit back before the end of the scope; answers whether the
    // limit was given back.
    bool restore() {
        for (const int held : held_) ::close(held);
        held_.clear();
        if (!lowered_) return true;
        lowered_ = false;
        return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> held_;
};

}  // namespace brennix::test
