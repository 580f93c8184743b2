#pragma once

#include <string>
#include <string_view>

#include "common/StoredRead.h"

namespace brennix {

// The failure's text for a configuration that is still being read on a reading thread, while
// a window is built without waiting for it.
inline constexpr std::string_view kConfigStillBeingRead = "it is still being read";

// What a list shows of a machine whose configuration gave no value.
inline constexpr std::string_view kConfigUnreadable = "Configuration cannot be read";
inline constexpr std::string_view kConfigBeingRead = "Configuration is being read";

// The short line a list shows in place of what it reads of the configuration: kConfigBeingRead
// while the file is still being read, kConfigUnreadable otherwise.
inline std::string configUnreadableTitle(const common::ReadFailure& failure) {
    return std::string(failure.text == kConfigStillBeingRead ? kConfigBeingRead
                                                             : kConfigUnreadable);
}

// The short line with the file and why: "Configuration cannot be read: Cannot decode
// "<file>": <why>".
inline std::string configUnreadableLine(const common::ReadFailure& failure) {
    return configUnreadableTitle(failure) + ": " + failure.message();
}

}  // namespace brennix
