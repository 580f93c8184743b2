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

// A Brennix whose HTTPS could not start (its certificate did not load) serves plain HTTP on the
// loopback address only. Whether a TLS connection to `host` whose handshake failed with
// `failure` (the TLS library's words for it) is made once more without TLS: only for a loopback
// host, and only when the peer answered the handshake in plain HTTP, which OpenSSL reports as
// "wrong version number". Any other host, a certificate that did not verify and every other
// failure stay errors.
bool retriesWithoutTls(std::string_view host, std::string_view failure);

}  // namespace zelk
