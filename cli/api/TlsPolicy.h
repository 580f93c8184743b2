#pragma once

#include <string_view>

namespace zelk {

// The process-wide rule for server certificates. Until a resolution installs it, every HTTPS
// request is verified against the system store. Once installed, certificates of "127.0.0.1" and
// "localhost" (and of every host when `trustAll` is set) are accepted without verification.
struct TlsPolicy {
    bool installed = false;
    bool trustAll = false;

    bool operator==(const TlsPolicy&) const = default;
};

TlsPolicy currentTlsPolicy();
// Installs or replaces the policy; a later resolution never removes it.
void installTlsPolicy(bool trustAll);
// Back to "not installed"; for tests that run several resolutions in one process.
void resetTlsPolicy();

// Whether a TLS connection to `host` skips certificate and host-name verification.
bool skipsCertificateVerification(std::string_view host);

}  // namespace zelk
