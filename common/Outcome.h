#pragma once

#include <ostream>
#include <string>

namespace brennix::common {

// The answer of an operation that a person or a client triggered: whether it worked, and a
// message to show either way.
struct Outcome {
    bool success = false;
    std::string message;

    static Outcome ok(std::string message = {}) { return {true, std::move(message)}; }
    static Outcome failure(std::string message) { return {false, std::move(message)}; }

    bool operator==(const Outcome&) const = default;
};

// Written as its result and its message in quotes: `failure "Snapshot not found."`.
inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    return out << (outcome.success ? "ok" : "failure") << " \"" << outcome.message << '"';
}

}  // namespace brennix::common

namespace brennix {
using common::Outcome;
}  // namespace brennix
