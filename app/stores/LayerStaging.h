#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/FileSystemError.h"

namespace brennix {

// The file steps of one checkpoint operation inside a bundle's "checkpoints" folder, recorded
// so that they can be put back. Files to throw away are first moved into a hidden folder
// ".discard-<random>" there and removed only at commit; moves never replace an existing file
// (renameat2 with RENAME_NOREPLACE). Each step throws FileSystemError and records nothing
// when it fails.
class LayerStaging {
public:
    explicit LayerStaging(std::filesystem::path folder);
    // Puts back what was not committed.
    ~LayerStaging();
    LayerStaging(const LayerStaging&) = delete;
    LayerStaging& operator=(const LayerStaging&) = delete;

    // Moves `file` into the hidden folder (made on first use).
    void discard(const std::filesystem::path& file);
    // Moves `from` to `to`.
    void move(const std::filesystem::path& from, const std::filesystem::path& to);
    // Records a file the operation created, removed on rollback.
    void created(const std::filesystem::path& file);

    // Undoes every step in reverse order and removes the hidden folder. Answers the first
    // failure, when a step could not be undone (the others are still tried).
    std::optional<std::string> rollback();
    // Keeps the steps and removes the hidden folder with the discarded files. Answers the
    // failure of that removal, if any.
    std::optional<std::string> commit();

private:
    struct Step {
        enum class Kind { move, created } kind;
        std::filesystem::path from;
        std::filesystem::path to;
    };

    std::filesystem::path folder_;
    std::optional<std::filesystem::path> discardFolder_;
    std::vector<Step> steps_;
    bool finished_ = false;
};

}  // namespace brennix
