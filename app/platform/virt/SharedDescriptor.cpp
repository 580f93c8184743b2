/*
 * Gives a raw descriptor number shared ownership through a shared_ptr whose deleter closes the
 * descriptor, then frees the stored number.
 */
#include "platform/virt/SharedDescriptor.h"

#include <unistd.h>

namespace brennix {

SharedDescriptor SharedDescriptor::adopt(int descriptor) {
    SharedDescriptor shared;
    if (descriptor >= 0) {
        shared.descriptor_ = std::shared_ptr<const int>(new int(descriptor), [](const int* owned) {
            ::close(*owned);
            delete owned;
        });
    }
    return shared;
}

}  // namespace brennix
