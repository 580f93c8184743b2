#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "common/AtomicFile.h"

namespace brennix::common {

// Why a stored file gave no value.
enum class ReadFailureReason { missing, notRegularFile, unreadable, undecodable };

// A stored file that gave no value: the file, why, and the system's (or the decoder's) text.
struct ReadFailure {
    std::filesystem::path file;
    ReadFailureReason reason = ReadFailureReason::unreadable;
    std::string text;

    // `Cannot read "<file>": <text>`, or `Cannot decode "<file>": <text>` when the file read
    // but did not hold what its reader expects.
    std::string message() const;

    bool operator==(const ReadFailure&) const = default;
};

// Thrown when a failed read's value is asked for: its text is the failure's message.
class ReadFailureError : public std::runtime_error {
public:
    explicit ReadFailureError(ReadFailure failure)
        : std::runtime_error(failure.message()), failure_(std::move(failure)) {}
    const ReadFailure& failure() const { return failure_; }

private:
    ReadFailure failure_;
};

// What reading a stored file gave: its value, or the reason there is none. There is no empty
// value for a file that did not read: `value()` of a failed read throws its failure, so a
// caller that does not look first ends in an error, never in an empty list.
template <class T>
class StoredRead {
public:
    StoredRead(T value, std::filesystem::path file = {})
        : state_(std::in_place_index<0>, std::move(value)), file_(std::move(file)) {}
    StoredRead(ReadFailure failure)
        : state_(std::in_place_index<1>, std::move(failure)), file_(std::get<1>(state_).file) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& {
        if (!ok()) throw ReadFailureError(std::get<1>(state_));
        return std::get<0>(state_);
    }
    // By value, so that a range or a reference taken from a temporary read never dangles.
    T value() && {
        if (!ok()) throw ReadFailureError(std::get<1>(state_));
        return std::get<0>(std::move(state_));
    }
    // The value is the caller's own copy, to change as it needs.
    T& value() & {
        if (!ok()) throw ReadFailureError(std::get<1>(state_));
        return std::get<0>(state_);
    }
    const T& operator*() const& { return value(); }
    T& operator*() & { return value(); }
    T operator*() && { return std::move(*this).value(); }
    const T* operator->() const { return &value(); }
    T* operator->() { return &value(); }

    // Only for a failed read (a read that gave its value throws std::logic_error).
    const ReadFailure& failure() const {
        if (ok()) throw std::logic_error("the read gave its value");
        return std::get<1>(state_);
    }
    // The failure's message; empty for a read that gave its value.
    std::string message() const { return ok() ? std::string() : failure().message(); }
    // The failure's message, for a display that says why it shows nothing; none for a value.
    std::optional<std::string> failureMessage() const {
        if (ok()) return std::nullopt;
        return message();
    }

    bool missing() const { return !ok() && failure().reason == ReadFailureReason::missing; }

    // For a store whose missing file means "none yet": a missing file gives `noneYet`; every
    // other failure stays a failure.
    StoredRead<T> missingAs(T noneYet) && {
        if (missing()) return StoredRead<T>(std::move(noneYet));
        return std::move(*this);
    }

    // Equal when both gave the same value, or failed the same way (the file a value came from
    // aside).
    bool operator==(const StoredRead& other) const { return state_ == other.state_; }

    // The file read (none for a value that came from no file).
    const std::filesystem::path& file() const { return file_; }

    // The value turned into another by `convert`, which may throw a decoding error: its text
    // becomes the failure's (reason "undecodable", naming the file). A failure stays as it is.
    template <class Convert>
    auto decoded(Convert&& convert) const
        -> StoredRead<decltype(convert(std::declval<const T&>()))> {
        using Result = decltype(convert(std::declval<const T&>()));
        if (!ok()) return StoredRead<Result>(failure());
        try {
            return StoredRead<Result>(convert(std::get<0>(state_)), file_);
        } catch (const ReadFailureError& error) {
            return StoredRead<Result>(error.failure());
        } catch (const std::exception& error) {
            return StoredRead<Result>(
                ReadFailure{file_, ReadFailureReason::undecodable, error.what()});
        }
    }

private:
    std::variant<T, ReadFailure> state_;
    std::filesystem::path file_;
};

// The whole content of the regular file at `path`, or why not: "missing" only when nothing is
// there (a link to nothing, when links are followed, included); anything that is not a regular
// file is refused without being read from or waited on, and a file larger than `sizeAtMost`
// (the most its reader ever reads) before a byte of it is read, on every thread.
StoredRead<std::string> readStoredFile(const std::filesystem::path& path, std::size_t sizeAtMost,
                                       LinkHandling links = LinkHandling::follow);
// At most `maxBytes` bytes from the file's beginning, whatever its size, or why not.
StoredRead<std::string> readStoredFileUpTo(const std::filesystem::path& path, std::size_t maxBytes,
                                           LinkHandling links = LinkHandling::follow);

// Why a step gated on `allowed` does not go on: why it could not be told (the failure's
// message), or `notAllowed` when it is not allowed; none when it is.
inline std::optional<std::string> refusalUnless(const StoredRead<bool>& allowed,
                                                std::string notAllowed) {
    if (!allowed) return allowed.message();
    if (!allowed.value()) return notAllowed;
    return std::nullopt;
}

// The failure a decoder's error makes of `path`.
inline ReadFailure undecodable(const std::filesystem::path& path, std::string text) {
    return ReadFailure{path, ReadFailureReason::undecodable, std::move(text)};
}

}  // namespace brennix::common
