#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace brennix {

// What moves the bytes of an image download: one transfer per request, run in the background.
// Handlers run on the transport's own thread, never on the caller's.
class DownloadTransport {
public:
    using TransferID = std::uint64_t;

    struct Request {
        std::string url;
        // At or above 0: the body is written to this descriptor (the transport neither opens
        // nor closes it) and its SHA-256 computed. Below 0: the body is kept in memory.
        int fileDescriptor = -1;
        // For a body kept in memory: a longer body fails the transfer.
        std::size_t maxMemoryBytes = 0;
        // The limit on the whole transfer; zero for none.
        std::chrono::seconds totalTimeout{0};
    };

    struct Result {
        enum class Kind { completed, cancelled, failed };
        Kind kind = Kind::failed;
        std::string errorText;  // failed: the reason
        long httpStatus = 0;    // completed: the final status, after redirects
        std::string sha256Hex;  // completed into a descriptor: the digest of the body
        std::string body;       // completed in memory: the body
    };

    // Called with the bytes received and expected so far (expected below 1: not known);
    // answering false stops the transfer, which then ends as cancelled.
    using ProgressHandler = std::function<bool(std::int64_t received, std::int64_t expected)>;
    // Called once when the transfer ends, whatever the way.
    using CompletionHandler = std::function<void(Result result)>;

    virtual ~DownloadTransport() = default;

    // Begins a transfer; returns at once.
    virtual TransferID start(Request request, ProgressHandler progress,
                             CompletionHandler completion) = 0;
    // Stops a transfer; its completion then reports it cancelled. Unknown ids are ignored.
    virtual void cancel(TransferID id) = 0;
    // Aborts every transfer without calling their completions and stops the background work.
    virtual void shutdown() = 0;
};

}  // namespace brennix
