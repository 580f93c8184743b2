#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "catalog/DownloadTransport.h"

namespace brennix {

// Image transfers over libcurl: one worker thread drives a multi handle with every transfer;
// starts and cancels wake it. Only http and https are fetched, redirects included (at most
// ten); TLS is verified; proxies come from the environment, except for the loopback host.
class CurlDownloadTransport : public DownloadTransport {
public:
    struct Options {
        // An additional CA file to trust (tests); the system's trust store otherwise.
        std::optional<std::filesystem::path> caFile;
    };

    CurlDownloadTransport();
    explicit CurlDownloadTransport(Options options);
    ~CurlDownloadTransport() override;
    CurlDownloadTransport(const CurlDownloadTransport&) = delete;
    CurlDownloadTransport& operator=(const CurlDownloadTransport&) = delete;

    TransferID start(Request request, ProgressHandler progress,
                     CompletionHandler completion) override;
    void cancel(TransferID id) override;
    void shutdown() override;

private:
    struct Job;

    void ensureWorker();
    void run();
    void begin(const std::shared_ptr<Job>& job);
    void end(const std::shared_ptr<Job>& job, Result result);

    Options options_;
    void* multi_ = nullptr;  // CURLM
    std::mutex mutex_;
    std::vector<std::shared_ptr<Job>> pending_;
    std::set<TransferID> cancels_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::thread worker_;
    std::atomic<TransferID> nextId_{1};
    // Only on the worker.
    std::map<TransferID, std::shared_ptr<Job>> running_;
};

}  // namespace brennix
