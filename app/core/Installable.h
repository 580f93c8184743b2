#pragma once

#include <atomic>

namespace brennix {

// A process-wide slot for the one implementation of a service interface that the application
// (or a test) installs. Callers check `installed()`; nothing installed means the service's
// fallback behaviour.
template <class Interface>
class Installable {
public:
    static void install(Interface* instance) { slot().store(instance); }
    static Interface* installed() { return slot().load(); }

protected:
    ~Installable() = default;

private:
    static std::atomic<Interface*>& slot() {
        static std::atomic<Interface*> instance{nullptr};
        return instance;
    }
};

}  // namespace brennix
