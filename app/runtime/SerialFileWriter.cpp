/*
 * Puts a serial port's history and its live chunks in order under one mutex, and hands each write
 * to a queue as a task of its own.
 */
#include "runtime/SerialFileWriter.h"

#include <utility>

#include "core/SerialLogWriter.h"

namespace brennix {

SerialFileWriter::SerialFileWriter(std::filesystem::path file, std::string vmName,
                                   std::shared_ptr<SerialQueue> queue)
    : file_(std::move(file)), vmName_(std::move(vmName)), queue_(std::move(queue)) {}

void SerialFileWriter::writeHistory(std::string history) {
    std::lock_guard lock(mutex_);
    if (historyWritten_) return;
    historyWritten_ = true;
    if (!history.empty()) queueWrite(std::move(history));
    // Released under the same lock that set the flag, so an append on another thread cannot queue
    // newer text ahead of the held chunks.
    for (std::string& chunk : held_) queueWrite(std::move(chunk));
    held_.clear();
}

void SerialFileWriter::append(std::string text) {
    std::lock_guard lock(mutex_);
    if (!historyWritten_) {
        held_.push_back(std::move(text));
        return;
    }
    queueWrite(std::move(text));
}

void SerialFileWriter::queueWrite(std::string text) {
    // Captures copies instead of `this`, so a queued write stays valid after the writer is gone.
    queue_->async([file = file_, vmName = vmName_, text = std::move(text)] {
        appendSerialOutputToFile(text, vmName, file);
    });
}

std::shared_ptr<SerialQueue> SerialFileWriter::sharedQueue() {
    // Never destroyed: output may still arrive while the process exits.
    static auto* queue = new std::shared_ptr<SerialQueue>(
        std::make_shared<SerialQueue>("com.dunmere.brennix.SerialLogWriter"));
    return *queue;
}

}  // namespace brennix
