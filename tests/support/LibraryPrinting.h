#pragma once

// How failing checks print the library's results: by their fields, not as the bytes of the
// object. GoogleTest finds these printers by the types' namespace.

#include <ostream>
#include <string>

#include "library/BrennixManager.h"

namespace brennix {

inline void PrintTo(const DiskRemovalCheckResult& result, std::ostream* out) {
    using Kind = DiskRemovalCheckResult::Kind;
    switch (result.kind) {
        case Kind::free: *out << "free"; break;
        case Kind::inheritedFromParent: *out << "inheritedFromParent"; break;
        case Kind::usedByLinkedClones: *out << "usedByLinkedClones"; break;
        case Kind::ledgerUnreadable: *out << "ledgerUnreadable"; break;
    }
    *out << " {";
    for (std::size_t i = 0; i < result.cloneNames.size(); ++i) {
        *out << (i ? ", " : "") << '"' << result.cloneNames[i] << '"';
    }
    *out << "}";
    if (!result.reason.empty()) *out << " \"" << result.reason << '"';
}

}  // namespace brennix
