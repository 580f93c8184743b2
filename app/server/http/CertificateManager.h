#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace brennix {

// A failure of the server's TLS identity; what() is the text the settings window shows and
// the server logs.
class CertificateError : public std::runtime_error {
public:
    enum class Code { keychainError, invalidFile, badPassword, noCertificate, noPassword };

    // "Secret store error (code <status>)."; `status` is the negated errno of the failed step.
    static CertificateError keychainError(std::int32_t status);
    static CertificateError invalidFile();
    static CertificateError badPassword();
    static CertificateError noCertificate();
    static CertificateError noPassword();

    Code code() const { return code_; }
    // The status of a keychainError.
    std::int32_t status() const { return status_; }

private:
    CertificateError(Code code, std::int32_t status, const std::string& text)
        : std::runtime_error(text), code_(code), status_(status) {}

    Code code_;
    std::int32_t status_;
};

// A bundle or password that the TLS library refused while building the server context; what()
// is the library's first error text.
class TLSLibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server's TLS identity: the imported PKCS#12 file "server.p12" in the machine library
// folder, and its password in a secret file (mode 0600, folder mode 0700) named after the
// service and account, "<config>/Brennix/secrets/com.dunmere.brennix.httpsCertPassword".
// The manager keeps no mutable state; every operation finishes before it returns.
class CertificateManager {
public:
    static constexpr std::string_view kKeychainService = "com.dunmere.brennix";
    static constexpr std::string_view kKeychainAccount = "httpsCertPassword";
    static constexpr std::string_view kCertificateFileName = "server.p12";

    // Keeps the password under $XDG_CONFIG_HOME/Brennix/secrets of the moment of each call.
    CertificateManager() = default;
    // Keeps the password in the given folder.
    explicit CertificateManager(std::filesystem::path secretsFolder);

    static CertificateManager& shared();

    // The secret file of the password.
    std::filesystem::path passwordFile() const;

    // Whether `data` is a PKCS#12 bundle that opens with `password` and holds a certificate
    // and its private key. Throws badPassword when the integrity check refuses the password,
    // invalidFile otherwise.
    void validateBundle(std::string_view data, std::string_view password) const;

    // Replaces the stored password (atomically). Throws keychainError.
    void savePassword(std::string_view password) const;
    // Throws noPassword when the file is missing, unreadable or not UTF-8.
    std::string readPassword() const;
    // Never fails.
    void deletePassword() const;

    // Deletes the folder's "server.p12" and the password; never fails.
    void removeCertificate(const std::filesystem::path& libraryFolder) const;
    // "server.p12" when the folder holds that file.
    std::optional<std::string> importedCertificateName(
        const std::filesystem::path& libraryFolder) const;

    // The server context of the folder's identity: TLS 1.2 or later, the server's order of
    // suites (forward secrecy first) over the client's, the bundle's certificate
    // followed by its other certificates in the bundle's order, its private key, no client
    // certificate requested. Throws noCertificate, noPassword, badPassword (the stored password
    // does not open the bundle) or TLSLibraryError. The context is not changed afterwards, so
    // every connection may share it.
    std::shared_ptr<boost::asio::ssl::context> loadTLSContext(
        const std::filesystem::path& libraryFolder) const;

private:
    std::optional<std::filesystem::path> secretsFolder_;
};

// Loads OpenSSL's "default" and "legacy" providers once, so that bundles protected with older
// ciphers (RC2, 3DES) open; without the legacy provider such bundles count as invalid. Called
// by every operation of CertificateManager; callers may call it earlier at start-up.
void loadCryptoProviders();

}  // namespace brennix
