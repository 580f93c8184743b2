/*
 * Keeps one certificate rule for the process behind a mutex. Readers take a copy, so both flags in
 * a decision come from the same policy even while another thread installs a new one.
 */
#include "cli/api/TlsPolicy.h"

#include <mutex>

#include "cli/api/ConfigResolver.h"

namespace zelk {

namespace {

std::mutex policyMutex;
TlsPolicy policy;

}  // namespace

TlsPolicy currentTlsPolicy() {
    std::lock_guard lock(policyMutex);
    return policy;
}

void installTlsPolicy(bool trustAll) {
    std::lock_guard lock(policyMutex);
    policy = TlsPolicy{true, trustAll};
}

void resetTlsPolicy() {
    std::lock_guard lock(policyMutex);
    policy = TlsPolicy{};
}

bool skipsCertificateVerification(std::string_view host) {
    const TlsPolicy current = currentTlsPolicy();
    if (!current.installed) return false;
    return current.trustAll || host == "127.0.0.1" || host == "localhost";
}

bool retriesWithoutTls(std::string_view host, std::string_view failure) {
    return isLoopbackHost(host) && failure.find("wrong version number") != std::string_view::npos;
}

}  // namespace zelk
