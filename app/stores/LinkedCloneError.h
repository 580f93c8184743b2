#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "common/UUID.h"

namespace brennix {

// Why a linked clone's relation to its parent cannot be followed. The text (what() and
// errorDescription()) is the message shown to the person.
class LinkedCloneError : public std::runtime_error {
public:
    enum class Kind {
        parentMissing,
        parentShared,
        parentBundleMissing,
        forkPointMissing,
        originChainTooDeep
    };

    static LinkedCloneError parentMissing(const common::UUID& parentId);
    // Several machines have the parent's identifier and none has the name the clone knows.
    static LinkedCloneError parentShared(const common::UUID& parentId,
                                         const std::vector<std::string>& names);
    static LinkedCloneError parentBundleMissing(const std::string& parentName);
    // `parentName` as the caller knows it: the bundle folder's name with ".zelk" while a chain
    // is followed, the plain machine name during clone creation.
    static LinkedCloneError forkPointMissing(const std::string& parentName);
    static LinkedCloneError originChainTooDeep();

    Kind kind() const noexcept { return kind_; }
    // The payloads: the parent's identifier for parentMissing and parentShared, the name for the two cases that
    // carry one; empty otherwise.
    const common::UUID& parentId() const noexcept { return parentId_; }
    const std::string& parentName() const noexcept { return parentName_; }

    std::string errorDescription() const { return what(); }

private:
    LinkedCloneError(Kind kind, const std::string& text, common::UUID parentId,
                     std::string parentName);

    Kind kind_;
    common::UUID parentId_;
    std::string parentName_;
};

}  // namespace brennix
