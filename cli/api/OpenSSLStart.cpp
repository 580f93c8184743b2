#include "cli/api/OpenSSLStart.h"

#include <openssl/conf.h>
#include <openssl/ssl.h>

#include <mutex>

namespace zelk {

namespace {

enum class OpenSSLStartKind { None, Light, Whole };

std::mutex openSSLStartMutex;
bool openSSLOnDemand = false;
OpenSSLStartKind openSSLStarted = OpenSSLStartKind::None;

void startOpenSSLWhole() {
    if (openSSLStarted == OpenSSLStartKind::Whole) return;
    if (openSSLStarted == OpenSSLStartKind::None) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    } else {
        // The light start marked the configuration as read; read it the way OpenSSL would have.
        CONF_modules_load_file(nullptr, nullptr,
                               CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE |
                                   CONF_MFLAGS_IGNORE_RETURN_CODES);
    }
    openSSLStarted = OpenSSLStartKind::Whole;
}

}  // namespace

void startOpenSSLOnDemand() {
    std::lock_guard lock(openSSLStartMutex);
    openSSLOnDemand = true;
}

void prepareOpenSSLFor(std::string_view url) {
    std::lock_guard lock(openSSLStartMutex);
    if (openSSLStarted != OpenSSLStartKind::None) {
        if (url.rfind("https:", 0) == 0) startOpenSSLWhole();
        return;
    }
    if (!openSSLOnDemand || url.rfind("http:", 0) != 0) {
        startOpenSSLWhole();
        return;
    }
    // Each part marked "not wanted" is marked done, so libcurl's set-up does not run it.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_NO_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                         OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                     nullptr);
    openSSLStarted = OpenSSLStartKind::Light;
}

void prepareOpenSSLForTls() {
    std::lock_guard lock(openSSLStartMutex);
    startOpenSSLWhole();
}

}  // namespace zelk
