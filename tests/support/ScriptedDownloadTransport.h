#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "catalog/DownloadTransport.h"

namespace brennix::test {

// A transport the test drives by hand: it records each transfer, and the test reports its
// progress and its end through the recorded handlers, on the test's own thread.
class ScriptedDownloadTransport : public DownloadTransport {
public:
    struct Transfer {
        Request request;
        ProgressHandler progress;
        CompletionHandler completion;
        bool cancelled = false;
    };

    TransferID start(Request request, ProgressHandler progress,
                     CompletionHandler completion) override {
        const std::lock_guard guard(mutex_);
        transfers_.push_back(std::make_shared<Transfer>(
            Transfer{std::move(request), std::move(progress), std::move(completion)}));
        return transfers_.size();
    }
    void cancel(TransferID id) override {
        const std::lock_guard guard(mutex_);
        if (id >= 1 && id <= transfers_.size()) transfers_[id - 1]->cancelled = true;
    }
    void shutdown() override {}

    std::size_t count() const {
        const std::lock_guard guard(mutex_);
        return transfers_.size();
    }
    std::shared_ptr<Transfer> last() const {
        const std::lock_guard guard(mutex_);
        return transfers_.empty() ? nullptr : transfers_.back();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Transfer>> transfers_;
};

}  // namespace brennix::test
