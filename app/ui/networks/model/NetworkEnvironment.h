#pragma once

#include <functional>

namespace brennix {

class BrennixManager;
class NetworkManager;
class NetworkStore;
class Services;

// The machine library of the registered main window; none while no main window exists.
BrennixManager* mainWindowLibrary();

// What the network list and its editor work on: the custom network list, the live networks,
// the desktop's services, whether the host builds custom networks, and the machine library as
// the main window offers it (none means "no library": no machine is read or written).
struct NetworkEnvironment {
    NetworkStore& store;
    NetworkManager& manager;
    Services& services;
    bool customNetworks = true;
    std::function<BrennixManager*()> library = mainWindowLibrary;
};

}  // namespace brennix
