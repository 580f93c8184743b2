#pragma once

#include <optional>
#include <string>

namespace brennix {

// What the rename sheet makes of the typed text.
struct RenameCheck {
    // "Rename" can be pressed.
    bool enabled = false;
    // The name the machine gets: the text trimmed of blanks and line breaks at both ends.
    std::string newName;
    // Shown under the field while the name cannot be used; empty otherwise.
    std::string message;
};

// `current` is the machine being renamed (none without a selection, when "Rename" is enabled
// but does nothing). Empty and unchanged names disable "Rename" quietly; a name that is no
// single path component disables it and says so. A name another machine has is left to the
// rename, which reports it.
RenameCheck checkRename(const std::optional<std::string>& current, const std::string& text);

}  // namespace brennix
