#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/SerialQueue.h"

namespace brennix {

// Writes one file-mode serial port's output into its log file: first the history the port
// had collected when it was subscribed, then every later chunk in the order it arrived. Chunks
// that arrive before the history has been handed over are held back until then. The file
// writes themselves run one after another on `queue`, never on the caller's thread, so the
// reading thread of the port is never blocked by the disk.
//
// Any thread.
class SerialFileWriter {
public:
    SerialFileWriter(std::filesystem::path file, std::string vmName,
                     std::shared_ptr<SerialQueue> queue);
    SerialFileWriter(const SerialFileWriter&) = delete;
    SerialFileWriter& operator=(const SerialFileWriter&) = delete;

    const std::filesystem::path& file() const { return file_; }

    // Hands over the port's history (written when not empty), then releases the held chunks.
    // Only the first call counts.
    void writeHistory(std::string history);
    // A new chunk of output; written after the history.
    void append(std::string text);

    // The process-wide queue on which serial log files are written.
    static std::shared_ptr<SerialQueue> sharedQueue();

private:
    // Queues the write of `text`; called under mutex_, so writes are queued in call order.
    void queueWrite(std::string text);

    const std::filesystem::path file_;
    const std::string vmName_;
    const std::shared_ptr<SerialQueue> queue_;
    std::mutex mutex_;
    bool historyWritten_ = false;
    std::vector<std::string> held_;
};

}  // namespace brennix
