#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace brennix {

// The bridge helper could not open a tap device; the text is the helper's own error.
class BridgeHelperError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs the setuid bridge helper (`--use-vnet --br=<bridge> --fd=<socket>`) and answers the tap
// device it opened on the host bridge, a descriptor the caller owns. The helper runs here and
// not inside the emulator's user namespace, where its setuid bit would grant nothing. Throws
// BridgeHelperError with the helper's last error line (no such bridge, not allowed by the
// host's bridge ACL, no setuid bit, …).
int openBridgeTap(const std::filesystem::path& helper, const std::string& bridge,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace brennix
