/*
 * Builds the errors that stop a linked clone whose parent cannot be used, each factory pairing one
 * kind with its finished message and only the payload that kind carries, so that a catcher can
 * show the text and branch on the kind.
 */
#include "stores/LinkedCloneError.h"

#include <utility>

#include "library/BundleFiles.h"

namespace brennix {

LinkedCloneError::LinkedCloneError(Kind kind, const std::string& text, common::UUID parentId,
                                   std::string parentName)
    : std::runtime_error(text),
      kind_(kind),
      parentId_(parentId),
      parentName_(std::move(parentName)) {}

LinkedCloneError LinkedCloneError::parentMissing(const common::UUID& parentId) {
    // The braces call the private constructor, which must stay non-explicit for this form to
    // compile; the last `{}` is the empty name.
    return {Kind::parentMissing,
            "Cannot start: the parent VM for this linked clone could not be found.",
            parentId,
            {}};
}

LinkedCloneError LinkedCloneError::parentShared(const common::UUID& parentId,
                                                const std::vector<std::string>& names) {
    return {Kind::parentShared, "Cannot start: " + sharedIdentifierMessage(parentId, names),
            parentId, {}};
}

LinkedCloneError LinkedCloneError::parentBundleMissing(const std::string& parentName) {
    // The identifier stays a default UUID here, so callers must look at `kind()` before they use a
    // payload.
    return {Kind::parentBundleMissing,
            "Cannot start: the parent VM '" + parentName +
                "' for this linked clone is missing or corrupted.",
            {},
            parentName};
}

LinkedCloneError LinkedCloneError::forkPointMissing(const std::string& parentName) {
    return {Kind::forkPointMissing,
            "Cannot start: the checkpoint this clone forked from no longer exists on '" +
                parentName + "'.",
            {},
            parentName};
}

LinkedCloneError LinkedCloneError::originChainTooDeep() {
    return {Kind::originChainTooDeep,
            "Cannot start: this clone's parent chain is corrupted (exceeds maximum depth).",
            {},
            {}};
}

}  // namespace brennix
