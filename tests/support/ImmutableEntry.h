#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brennix::test {

// Makes a file or folder immutable (as `chattr +i` does) for its lifetime: a file cannot be
// written, and no entry of a folder can be added, removed or renamed, even by root. A file
// system or a user that cannot is told by failure(), for the test to skip.
class ImmutableEntry {
public:
    explicit ImmutableEntry(std::filesystem::path entry);
    ~ImmutableEntry();
    ImmutableEntry(const ImmutableEntry&) = delete;
    ImmutableEntry& operator=(const ImmutableEntry&) = delete;

    const std::optional<std::string>& failure() const { return failure_; }

private:
    std::filesystem::path entry_;
    std::optional<std::string> failure_;
};

}  // namespace brennix::test
