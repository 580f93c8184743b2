#pragma once

#include <memory>

namespace brennix {

// An open file descriptor owned jointly by the copies of a record; the last copy to go closes
// it. Copies compare equal when they hold the same descriptor number.
class SharedDescriptor {
public:
    SharedDescriptor() = default;

    // Takes ownership of `descriptor` (a negative number gives an empty holder).
    static SharedDescriptor adopt(int descriptor);

    // The descriptor, or -1 when empty.
    int get() const { return descriptor_ ? *descriptor_ : -1; }
    explicit operator bool() const { return descriptor_ != nullptr; }

    bool operator==(const SharedDescriptor& other) const { return get() == other.get(); }

private:
    std::shared_ptr<const int> descriptor_;
};

}  // namespace brennix
