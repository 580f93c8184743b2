#include "server/http/CertificateManager.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <mutex>

#include "common/AtomicFile.h"
#include "common/ReadLimits.h"
#include "common/StoredRead.h"
#include "common/UTF8.h"
#include "common/XDGPaths.h"

namespace brennix {

namespace {

template <class T, void (*Free)(T*)>
struct OpenSSLDeleter {
    void operator()(T* pointer) const { Free(pointer); }
};

using PKCS12Pointer = std::unique_ptr<PKCS12, OpenSSLDeleter<PKCS12, PKCS12_free>>;
using KeyPointer = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertificatePointer = std::unique_ptr<X509, OpenSSLDeleter<X509, X509_free>>;

struct CertificateStackDeleter {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertificateStack = std::unique_ptr<STACK_OF(X509), CertificateStackDeleter>;

struct ContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};

// The suites below TLS 1.3, best first: forward secrecy with an AEAD cipher, forward secrecy
// with CBC, and the suites without forward secrecy last, for old clients that have nothing
// else. No anonymous, null, MD5, DSS, PSK, SRP or CCM suites.
constexpr const char* kTLS12Ciphers =
    "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:ECDHE+AES:DHE+AES:AESGCM:AES:"
    "!aNULL:!eNULL:!MD5:!DSS:!PSK:!SRP:!AESCCM";

// The application protocols the server speaks over TLS, best first, in ALPN's wire form:
// HTTP/1.1, which also carries the WebSocket upgrades, and HTTP/1.0.
constexpr std::string_view kApplicationProtocols = "\x08http/1.1\x08http/1.0";

// Chooses the first of ours that the client offers. A client that names protocols but none of
// ours is refused with the no_application_protocol alert, as RFC 7301 asks, rather than spoken
// to in a protocol it did not offer.
int selectApplicationProtocol(SSL*, const unsigned char** selected, unsigned char* selectedLength,
                              const unsigned char* offered, unsigned int offeredLength, void*) {
    unsigned char* chosen = nullptr;
    const auto* ours = reinterpret_cast<const unsigned char*>(kApplicationProtocols.data());
    if (SSL_select_next_proto(&chosen, selectedLength, ours,
                              static_cast<unsigned int>(kApplicationProtocols.size()), offered,
                              offeredLength) != OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *selected = chosen;
    return SSL_TLSEXT_ERR_OK;
}

constexpr long kSessionLifetimeSeconds = 300;

// The contents of an opened bundle.
struct Identity {
    KeyPointer key;
    CertificatePointer certificate;
    CertificateStack chain;
};

PKCS12Pointer decodeBundle(std::string_view data) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    return PKCS12Pointer(d2i_PKCS12(nullptr, &bytes, static_cast<long>(data.size())));
}

// Opens the bundle; the password's text, or for an empty password also the absent password
// (both forms of "no password" exist in files in the wild). False when parsing fails.
bool parseBundle(PKCS12* bundle, const std::string& password, Identity& identity) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    bool parsed = PKCS12_parse(bundle, password.c_str(), &key, &certificate, &chain) == 1;
    if (!parsed && password.empty()) {
        parsed = PKCS12_parse(bundle, nullptr, &key, &certificate, &chain) == 1;
    }
    identity.key.reset(key);
    identity.certificate.reset(certificate);
    identity.chain.reset(chain);
    return parsed;
}

// Whether `password` opens the bundle's integrity check (an empty password also as none); true
// for a bundle without one.
bool passwordOpens(PKCS12* bundle, const std::string& password) {
    if (!PKCS12_mac_present(bundle)) return true;
    if (PKCS12_verify_mac(bundle, password.c_str(), static_cast<int>(password.size())) == 1) {
        return true;
    }
    return password.empty() && PKCS12_verify_mac(bundle, nullptr, 0) == 1;
}

// The first error on OpenSSL's queue as text, or `fallback` when the queue is empty. Clears
// the queue.
std::string firstOpenSSLError(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256] = {};
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Creates `folder` (and its parents) and gives it mode 0700. 0 or an errno value.
int prepareSecretsFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return error.value();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    if ((info.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) return errno;
    return 0;
}

// Writes the file with mode 0600 through a temporary file in its folder and a rename, so a
// reader sees the old content or the new one. 0 or the errno value of the failed step.
int writeSecretFile(const std::filesystem::path& path, std::string_view bytes) {
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX"));
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    auto abandon = [&](int error) {
        close(fd);
        unlink(temporary.c_str());
        return error;
    };
    if (fchmod(fd, 0600) != 0) return abandon(errno);
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        written += static_cast<std::size_t>(count);
    }
    if (fsync(fd) != 0) return abandon(errno);
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return error;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return error;
    }
    return 0;
}

}  // namespace

CertificateError CertificateError::keychainError(std::int32_t status) {
    return {Code::keychainError, status,
            "Secret store error (code " + std::to_string(status) + ")."};
}

CertificateError CertificateError::invalidFile() {
    return {Code::invalidFile, 0, "The selected file is not a valid PKCS#12 certificate bundle."};
}

CertificateError CertificateError::badPassword() {
    return {Code::badPassword, 0, "Incorrect password for the certificate file."};
}

CertificateError CertificateError::noCertificate() {
    return {Code::noCertificate, 0, "No certificate has been imported."};
}

CertificateError CertificateError::noPassword() {
    return {Code::noPassword, 0, "Certificate password not found in the secret store."};
}

void loadCryptoProviders() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading any provider explicitly stops the default one from loading by itself, so
        // both are named. A missing legacy provider is tolerated.
        OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER_load(nullptr, "legacy");
        ERR_clear_error();
    });
}

CertificateManager::CertificateManager(std::filesystem::path secretsFolder)
    : secretsFolder_(std::move(secretsFolder)) {}

CertificateManager& CertificateManager::shared() {
    static CertificateManager manager;
    return manager;
}

std::filesystem::path CertificateManager::passwordFile() const {
    const std::filesystem::path folder =
        secretsFolder_ ? *secretsFolder_ : common::configHome() / "Brennix" / "secrets";
    return folder / (std::string(kKeychainService) + "." + std::string(kKeychainAccount));
}

void CertificateManager::validateBundle(std::string_view data, std::string_view password) const {
    loadCryptoProviders();
    ERR_clear_error();
    const PKCS12Pointer bundle = decodeBundle(data);
    if (!bundle) {
        ERR_clear_error();
        throw CertificateError::invalidFile();
    }
    const std::string text(password);
    if (!passwordOpens(bundle.get(), text)) {
        ERR_clear_error();
        throw CertificateError::badPassword();
    }
    Identity identity;
    const bool parsed = parseBundle(bundle.get(), text, identity);
    ERR_clear_error();
    // A bundle without its key or certificate cannot serve TLS.
    if (!parsed || !identity.key || !identity.certificate) throw CertificateError::invalidFile();
}

void CertificateManager::savePassword(std::string_view password) const {
    deletePassword();
    const auto path = passwordFile();
    if (const int error = prepareSecretsFolder(path.parent_path()); error != 0) {
        throw CertificateError::keychainError(-error);
    }
    if (const int error = writeSecretFile(path, password); error != 0) {
        throw CertificateError::keychainError(-error);
    }
}

std::string CertificateManager::readPassword() const {
    auto bytes = common::readStoredFile(passwordFile(), common::kSystemFileReadLimit);
    if (!bytes || !common::isValidUTF8(*bytes)) throw CertificateError::noPassword();
    return std::move(bytes).value();
}

void CertificateManager::deletePassword() const { unlink(passwordFile().c_str()); }

void CertificateManager::removeCertificate(const std::filesystem::path& libraryFolder) const {
    std::error_code ignored;
    std::filesystem::remove(libraryFolder / kCertificateFileName, ignored);
    deletePassword();
}

std::optional<std::string> CertificateManager::importedCertificateName(
    const std::filesystem::path& libraryFolder) const {
    std::error_code ignored;
    if (!std::filesystem::exists(libraryFolder / kCertificateFileName, ignored)) {
        return std::nullopt;
    }
    return std::string(kCertificateFileName);
}

std::shared_ptr<boost::asio::ssl::context> CertificateManager::loadTLSContext(
    const std::filesystem::path& libraryFolder) const {
    const auto file = libraryFolder / kCertificateFileName;
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) throw CertificateError::noCertificate();
    const std::string password = readPassword();

    loadCryptoProviders();
    ERR_clear_error();
    const auto data = common::readStoredFile(file, common::kSystemFileReadLimit);
    if (!data)
        throw TLSLibraryError("The certificate file could not be read: " + data.failure().text);
    const PKCS12Pointer bundle = decodeBundle(*data);
    // The stored password (or its absence) that does not open the bundle is said as such, not
    // as the library's text.
    if (bundle && !passwordOpens(bundle.get(), password)) {
        ERR_clear_error();
        throw CertificateError::badPassword();
    }
    Identity identity;
    if (!bundle || !parseBundle(bundle.get(), password, identity)) {
        throw TLSLibraryError(firstOpenSSLError("The certificate file could not be parsed."));
    }
    if (!identity.key || !identity.certificate) {
        ERR_clear_error();
        throw TLSLibraryError("The certificate file holds no certificate with its private key.");
    }

    std::unique_ptr<SSL_CTX, ContextDeleter> context(SSL_CTX_new(TLS_server_method()));
    bool built = context && SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) == 1 &&
                 SSL_CTX_set_cipher_list(context.get(), kTLS12Ciphers) == 1 &&
                 SSL_CTX_use_certificate(context.get(), identity.certificate.get()) == 1;
    // The server's order decides, so a client that also offers a suite without forward secrecy
    // still gets one with it.
    if (built) SSL_CTX_set_options(context.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (built) SSL_CTX_set_alpn_select_cb(context.get(), selectApplicationProtocol, nullptr);
    // A session resumes for five minutes, a web server's usual default, not OpenSSL's two hours:
    // a ticket that leaks from a client opens a session for that much less time.
    if (built) SSL_CTX_set_timeout(context.get(), kSessionLifetimeSeconds);
    const int chainLength = identity.chain ? sk_X509_num(identity.chain.get()) : 0;
    for (int i = 0; built && i < chainLength; ++i) {
        built = SSL_CTX_add1_chain_cert(context.get(), sk_X509_value(identity.chain.get(), i)) == 1;
    }
    built = built && SSL_CTX_use_PrivateKey(context.get(), identity.key.get()) == 1 &&
            SSL_CTX_check_private_key(context.get()) == 1;
    if (!built) {
        throw TLSLibraryError(firstOpenSSLError("The TLS server context could not be created."));
    }
    ERR_clear_error();
    // The asio context takes ownership of the native one.
    return std::make_shared<boost::asio::ssl::context>(context.release());
}

}  // namespace brennix
