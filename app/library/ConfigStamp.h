#pragma once

#include <optional>
#include <string>

namespace brennix {

// What a writer read of a stored configuration (a machine's or a template's "config.json"): the
// SHA-256 of the file's bytes, none when no file was there to read. Every write that changes the
// file changes it, however close in time the writes come.
struct ConfigStamp {
    std::optional<std::string> digest;
    // When the refusal of a save over a changed configuration says it was read: "it was read",
    // "this window opened it".
    std::string readBy = "it was read";
};

}  // namespace brennix
