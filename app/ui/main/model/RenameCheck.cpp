/*
 * Turns typed rename text into a trimmed name, a button state and a refusal text, checking the
 * cheap quiet cases before the name rules.
 */
#include "ui/main/model/RenameCheck.h"

#include "common/UTF8.h"
#include "core/PathNames.h"
#include "library/BundleFiles.h"

namespace brennix {

RenameCheck checkRename(const std::optional<std::string>& current, const std::string& text) {
    RenameCheck check;
    check.newName = common::trimmedWhiteSpace(text);
    if (!current) {
        check.enabled = true;
        return check;
    }
    // Returns the defaults, disabled without a message: " web " typed for "web" trims to "web".
    if (check.newName.empty() || check.newName == *current) return check;
    if (auto refusal = machineNameRefusal(check.newName)) {
        check.message = std::move(*refusal);
        return check;
    }
    check.enabled = true;
    return check;
}

}  // namespace brennix
