#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"

namespace brennix {

// The records a store keeps in its list file (snapshots, templates), behind one lock for
// readers on other threads. They are the list as last read or changed, or why the file did not
// read: there is no empty list for a file that did not read, so every reader of the records
// meets the failure. A file that exists but cannot be read or decoded is never overwritten:
// saving is refused until a later load succeeds or the file is gone.
template <class Record>
class StoredList {
public:
    using Read = common::StoredRead<std::vector<Record>>;

    Read records() const {
        const std::lock_guard lock(mutex_);
        return state_;
    }
    // Makes `records` the list (read or changed).
    void assign(std::vector<Record> records) {
        const std::lock_guard lock(mutex_);
        state_ = Read(std::move(records));
    }

    // Reads and decodes `file` (`decode` throws an error whose text says what is wrong) and
    // makes what it gave the state: the records, none yet for a missing file, or the failure.
    // Answers the read itself, so that a missing file can be written afresh.
    Read read(const std::filesystem::path& file,
              const std::function<std::vector<Record>(const std::string&)>& decode) {
        Read read = common::readStoredFile(file, common::kRecordFileReadLimit).decoded(decode);
        const std::lock_guard lock(mutex_);
        state_ = Read(read).missingAs({});
        return read;
    }

    // Writes the records to `file` with the text `encode` makes of them. Answers why nothing
    // was written: the list did not read, or the write failed.
    std::optional<std::string> write(
        const std::filesystem::path& file,
        const std::function<std::string(const std::vector<Record>&)>& encode) const {
        const Read list = records();
        if (!list) return list.message();
        const Outcome written = common::writeFileAtomically(file, encode(*list));
        if (!written.success) return written.message;
        return std::nullopt;
    }

private:
    mutable std::mutex mutex_;
    Read state_ = Read(std::vector<Record>{});
};

}  // namespace brennix
