/*
 * Looks for a clash of names with a linear scan that stops at the first match.
 */
#include "ui/sheets/model/CheckpointNames.h"

#include "common/UTF8.h"
#include "core/TextUtilities.h"

namespace brennix {

bool checkpointNameTaken(const std::vector<Checkpoint>& checkpoints, const std::string& name,
                         const common::UUID& id) {
    const std::string folded = lowercasedText(common::trimmedWhiteSpace(name));
    for (const auto& checkpoint : checkpoints) {
        // Skipping the record's own id lets an edit keep its name or change only its case.
        if (checkpoint.id != id &&
            lowercasedText(common::trimmedWhiteSpace(checkpoint.name)) == folded) {
            return true;
        }
    }
    return false;
}

}  // namespace brennix
