#pragma once

#include <string>

namespace brennix {

// A random locally administered unicast MAC address from the system's secure generator,
// written as six two-digit lower-case hexadecimal groups joined by ":" (for example
// "5a:1c:00:9e:33:f0").
std::string randomLocalMACAddress();

}  // namespace brennix
