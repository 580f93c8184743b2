#include "ui/sheets/model/CheckpointNames.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/TextUtilities.h"

namespace brennix {

namespace {

bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

}  // namespace

std::string trimmedCheckpointName(const std::string& name) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    int32_t start = 0;
    int32_t end = text.length();
    while (start < end && isBlank(text.char32At(start))) start = text.moveIndex32(start, 1);
    while (end > start) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!isBlank(text.char32At(previous))) break;
        end = previous;
    }
    std::string trimmed;
    text.tempSubStringBetween(start, end).toUTF8String(trimmed);
    return trimmed;
}

bool checkpointNameTaken(const std::vector<Checkpoint>& checkpoints, const std::string& name,
                         const common::UUID& id) {
    const std::string folded = lowercasedText(trimmedCheckpointName(name));
    for (const auto& checkpoint : checkpoints) {
        if (checkpoint.id != id && lowercasedText(trimmedCheckpointName(checkpoint.name)) == folded) {
            return true;
        }
    }
    return false;
}

}  // namespace brennix
