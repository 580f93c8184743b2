#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace brennix::test {

// While it lives, no descriptor can be made in this process: the soft limit is lowered to the
// lowest free descriptor, so that every open, accept or dup fails with EMFILE. A descriptor that
// another thread closes meanwhile frees a place again; the test's own look (`spent()`) tells.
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
    }
    ~DescriptorsSpent() { restore(); }
    DescriptorsSpent(const DescriptorsSpent&) = delete;
    DescriptorsSpent& operator=(const DescriptorsSpent&) = delete;

    // Whether the limit was lowered and no descriptor can be made right now.
    bool spent() const {
        if (!lowered_) return false;
        const int probe = ::dup(0);
        if (probe < 0) return true;
        ::close(probe);
        return false;
    }
    // Gives the limit back before the end of the scope; answers whether it was.
    bool restore() {
        if (!lowered_) return true;
        lowered_ = false;
        return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
    }

private:
    rlimit saved_{};
    bool lowered_ = false;
};

}  // namespace brennix::test
