#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/AtomicFile.h"
#include "library/BundleFiles.h"

namespace brennix {

// The file in which a store keeps its list of records (snapshots, templates). A file that exists
// but cannot be read or decoded is never overwritten: the store keeps the failure as its load
// error and refuses to save until a later load succeeds or the file is gone.

// What reading a list file found.
template <class Record>
struct ListFileRead {
    // No file: the store writes its list afresh.
    bool missing = false;
    std::vector<Record> records;
    // Why the file that is there could not be used.
    std::optional<std::string> error;
};

// Reads and decodes a list file; `decode` throws an error whose text says what is wrong.
template <class Record>
ListFileRead<Record> readListFile(
    const std::filesystem::path& file,
    const std::function<std::vector<Record>(const std::string&)>& decode) {
    ListFileRead<Record> read;
    if (!itemExists(file)) {
        read.missing = true;
        return read;
    }
    const common::FileRead text = common::readRegularFile(file);
    if (!text.content) {
        read.error = "Cannot read \"" + file.string() + "\": " + text.failure;
        return read;
    }
    try {
        read.records = decode(*text.content);
    } catch (const std::exception& error) {
        read.error = "Cannot decode \"" + file.string() + "\": " + error.what();
    }
    return read;
}

// Writes a list file with the text `encode` makes, unless `unreadable` holds the load error of
// the file on disk. Answers why nothing was written.
inline std::optional<std::string> writeListFile(const std::filesystem::path& file,
                                                const std::optional<std::string>& unreadable,
                                                const std::function<std::string()>& encode) {
    if (unreadable) return unreadable;
    const Outcome written = common::writeFileAtomically(file, encode());
    if (!written.success) return written.message;
    return std::nullopt;
}

// The records a store keeps in its list file, with the load error of that file, behind one lock
// for readers on other threads.
template <class Record>
class StoredList {
public:
    std::vector<Record> records() const {
        const std::lock_guard lock(mutex_);
        return records_;
    }
    std::optional<std::string> loadError() const {
        const std::lock_guard lock(mutex_);
        return loadError_;
    }
    // The records and the load error, read together.
    std::pair<std::vector<Record>, std::optional<std::string>> state() const {
        const std::lock_guard lock(mutex_);
        return {records_, loadError_};
    }
    void assign(std::vector<Record> records) {
        const std::lock_guard lock(mutex_);
        records_ = std::move(records);
    }

    // Reads `file` (as `readListFile`) and keeps its error as the load error; a missing file
    // leaves nothing to protect.
    ListFileRead<Record> read(const std::filesystem::path& file,
                              const std::function<std::vector<Record>(const std::string&)>& decode) {
        auto read = readListFile<Record>(file, decode);
        const std::lock_guard lock(mutex_);
        loadError_ = read.error;
        return read;
    }

    // Writes the records to `file` with the text `encode` makes of them (as `writeListFile`).
    std::optional<std::string> write(
        const std::filesystem::path& file,
        const std::function<std::string(const std::vector<Record>&)>& encode) const {
        auto [list, unreadable] = state();
        return writeListFile(file, unreadable, [&encode, &list] { return encode(list); });
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
    std::optional<std::string> loadError_;
};

}  // namespace brennix
