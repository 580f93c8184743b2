#pragma once

#include <string>

namespace zelk {

// The output option of commands that print lists or details. Only exactly "json" asks for the
// server's raw answer; every other value means the text layouts.
struct OutputOptions {
    std::string format = "text";

    bool wantsJSON() const { return format == "json"; }

    bool operator==(const OutputOptions&) const = default;
};

}  // namespace zelk
