#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brennix {

// Writes a stream of bytes into an open file and computes its SHA-256 without holding up the
// thread that receives them: the caller copies each piece into a block of kBlockBytes; a writer
// thread writes full blocks and starts their writeback to the disk as it goes; a digest thread
// then hashes them; a flush thread flushes the file every few dozen MiB, so that the final flush
// of the finished file has little left to do. At most kBlockCount blocks exist, so the memory
// stays bounded whatever the speed of the disk: a caller that gets ahead waits for a free block.
class HashingFileWriter {
public:
    // One write() each: measured, writes of 128-256 KiB went into the page cache several times
    // faster than writes of 1 MiB.
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    static constexpr std::size_t kBlockCount = 64;

    // Writes at the descriptor's offset; the descriptor is neither opened nor closed here.
    explicit HashingFileWriter(int descriptor);
    // Stops both threads; what was not written yet is dropped.
    ~HashingFileWriter();
    HashingFileWriter(const HashingFileWriter&) = delete;
    HashingFileWriter& operator=(const HashingFileWriter&) = delete;

    // Takes `length` bytes; false once a write has failed (finish() then tells the errno).
    bool append(const char* data, std::size_t length);
    // Writes what is left and waits for both threads: 0, or the errno of the failed write.
    int finish();
    // After a successful finish(): the SHA-256 of every byte taken, in lower-case hexadecimal.
    const std::string& sha256Hex() const { return digest_; }

private:
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t length = 0;
    };

    // Hands the block being filled to the writer; under the lock.
    void submitCurrent();
    void runWriter();
    void runDigest();
    void runFlusher();
    // Stops both threads once their queues are empty (`drain`) or at once.
    void stop(bool drain);

    int descriptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Block> blocks_;
    std::vector<std::size_t> free_;    // indexes of blocks nobody uses
    std::deque<std::size_t> toWrite_;  // full blocks for the writer, in order
    std::deque<std::size_t> toHash_;   // written blocks for the digest, in order
    // The block being filled (kBlockCount: none); only on the appending thread.
    std::size_t current_ = kBlockCount;
    int error_ = 0;
    std::atomic<bool> failed_{false};  // error_ is set
    bool ending_ = false;   // no more blocks come: the threads end once their queues are empty
    bool aborted_ = false;  // the threads end at once
    bool writerDone_ = false;
    bool flushWanted_ = false;    // the flusher has work
    off_t flushRequestedAt_ = 0;  // the file's size when a flush was last asked for
    std::string digest_;
    // Only on the writer thread.
    off_t written_ = 0;
    off_t writebackFrom_ = 0;
    std::thread writer_;
    std::thread digestThread_;
    std::thread flusher_;
};

}  // namespace brennix
