#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace brennix::bench {

// Writes the test guest `name` (one CPU, 256 MiB, a console serial port, a 1 GB dynamic disk
// and an identifier of its own) into `bundles`.
void writeSoakGuest(const std::filesystem::path& guestFiles, const std::filesystem::path& bundles,
                    const std::string& name);

// brennix's resident size and descriptors while `clients` console connections that never read
// stay open as the test guest prints `bytes`, and after they close, `rounds` times over; printed.
// 1 when the guest's shell did not come back within 10 minutes.
int consoleFlood(const std::filesystem::path& guestFiles, int clients, std::size_t bytes,
                 int rounds);

}  // namespace brennix::bench
