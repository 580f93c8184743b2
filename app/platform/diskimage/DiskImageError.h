#pragma once

#include <stdexcept>
#include <string>

namespace brennix {

// A disk image or layer that cannot be created, opened, grown or read; the text is the
// message to show.
class DiskImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace brennix
