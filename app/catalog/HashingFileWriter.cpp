#include "catalog/HashingFileWriter.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Digest.h"

namespace brennix {

namespace {

// Bytes after which the written part of the file is handed to the disk.
constexpr off_t kWritebackStretch = 16 * 1024 * 1024;
// Bytes after which the file is flushed (fdatasync) in the background. Only a flush makes the
// storage below write what it holds in its own cache; flushing as the file grows leaves the
// final flush little to do.
constexpr off_t kFlushStretch = 128 * 1024 * 1024;

// Writes all of `length` bytes; 0 or the errno of the failure.
int writeFully(int descriptor, const char* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(descriptor, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

HashingFileWriter::HashingFileWriter(int descriptor) : descriptor_(descriptor) {
    blocks_.resize(kBlockCount);
    for (std::size_t index = kBlockCount; index > 0; --index) free_.push_back(index - 1);
    writer_ = std::thread([this] { runWriter(); });
    digestThread_ = std::thread([this] { runDigest(); });
    flusher_ = std::thread([this] { runFlusher(); });
}

HashingFileWriter::~HashingFileWriter() { stop(false); }

bool HashingFileWriter::append(const char* data, std::size_t length) {
    // The block being filled is this thread's alone until it is handed over, so the copy needs
    // no lock; only taking and handing over a block do.
    while (length > 0) {
        if (failed_.load(std::memory_order_relaxed)) return false;
        if (current_ == kBlockCount) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return !free_.empty() || error_ != 0; });
            if (error_ != 0) return false;
            current_ = free_.back();
            free_.pop_back();
            Block& block = blocks_[current_];
            if (!block.bytes) block.bytes = std::make_unique_for_overwrite<char[]>(kBlockBytes);
            block.length = 0;
        }
        Block& block = blocks_[current_];
        const std::size_t piece = std::min(length, kBlockBytes - block.length);
        std::memcpy(block.bytes.get() + block.length, data, piece);
        block.length += piece;
        data += piece;
        length -= piece;
        if (block.length == kBlockBytes) {
            const std::lock_guard guard(mutex_);
            submitCurrent();
        }
    }
    return !failed_.load(std::memory_order_relaxed);
}

void HashingFileWriter::submitCurrent() {
    toWrite_.push_back(current_);
    current_ = kBlockCount;
    changed_.notify_all();
}

int HashingFileWriter::finish() {
    {
        const std::lock_guard guard(mutex_);
        if (current_ != kBlockCount && blocks_[current_].length > 0) {
            submitCurrent();
        } else if (current_ != kBlockCount) {
            free_.push_back(current_);
            current_ = kBlockCount;
        }
    }
    stop(true);
    const std::lock_guard guard(mutex_);
    return error_;
}

void HashingFileWriter::stop(bool drain) {
    {
        const std::lock_guard guard(mutex_);
        ending_ = true;
        if (!drain) aborted_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (digestThread_.joinable()) digestThread_.join();
    if (flusher_.joinable()) flusher_.join();
}

void HashingFileWriter::runWriter() {
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return aborted_ || ending_ || !toWrite_.empty(); });
            if (aborted_ || toWrite_.empty()) {
                writerDone_ = true;
                changed_.notify_all();
                break;
            }
            index = toWrite_.front();
            toWrite_.pop_front();
        }
        const Block& block = blocks_[index];
        const int error = writeFully(descriptor_, block.bytes.get(), block.length);
        if (error == 0) {
            written_ += static_cast<off_t>(block.length);
            if (written_ - writebackFrom_ >= kWritebackStretch) {
                ::sync_file_range(descriptor_, writebackFrom_, written_ - writebackFrom_,
                                  SYNC_FILE_RANGE_WRITE);
                writebackFrom_ = written_;
            }
        }
        const std::lock_guard guard(mutex_);
        if (error == 0 && written_ - flushRequestedAt_ >= kFlushStretch) {
            flushRequestedAt_ = written_;
            flushWanted_ = true;
        }
        if (error != 0 || error_ != 0) {
            // After a failure nothing more is written or hashed; the block is free again.
            if (error_ == 0) error_ = error;
            failed_ = true;
            free_.push_back(index);
        } else {
            toHash_.push_back(index);
        }
        changed_.notify_all();
    }
    // What is left of the file goes to the disk while the digest catches up.
    if (written_ > writebackFrom_) {
        ::sync_file_range(descriptor_, writebackFrom_, written_ - writebackFrom_,
                          SYNC_FILE_RANGE_WRITE);
    }
}

void HashingFileWriter::runFlusher() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return aborted_ || writerDone_ || flushWanted_; });
            if (aborted_ || !flushWanted_) return;
            flushWanted_ = false;
        }
        // A failed flush is reported once only: the transfer fails now, since the final flush
        // would no longer see it.
        if (::fdatasync(descriptor_) != 0) {
            const int error = errno;
            const std::lock_guard guard(mutex_);
            if (error_ == 0) error_ = error;
            failed_ = true;
            changed_.notify_all();
        }
    }
}

void HashingFileWriter::runDigest() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return aborted_ || writerDone_ || !toHash_.empty(); });
            if (aborted_ || toHash_.empty()) break;
            index = toHash_.front();
            toHash_.pop_front();
        }
        const Block& block = blocks_[index];
        EVP_DigestUpdate(context, block.bytes.get(), block.length);
        const std::lock_guard guard(mutex_);
        free_.push_back(index);
        changed_.notify_all();
    }
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, bytes, &length);
    EVP_MD_CTX_free(context);
    const std::lock_guard guard(mutex_);
    digest_ = common::hexString(bytes, length);
}

}  // namespace brennix
