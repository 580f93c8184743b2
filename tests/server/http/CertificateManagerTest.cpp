/*
 * Exercises the certificate manager against real OpenSSL objects and temporary folders, from
 * bundle validation and password storage up to a finished TLS context. Helpers build keys,
 * certificates and PKCS#12 bytes in memory; the tests hand those bytes straight to validation, or
 * write them into the library folder and save a password before asking for a context. Bundle and
 * password live in separate folders, so a test can supply either one without the other. The last
 * helper runs real handshakes in memory to show which protocol versions a loaded context accepts.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "common/AtomicFile.h"
#include "server/http/CertificateManager.h"
#include "support/TemporaryDirectory.h"

namespace brennix {
namespace {

namespace fs = std::filesystem;

// Deleters for the owning pointers below. OpenSSL counts references, so freeing here drops just
// this holder's reference; a certificate or context that took its own keeps the key alive.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;

Key makeKey() { return Key(EVP_EC_gen("P-256")); }

// A certificate for `commonName` with `key`, signed by `issuerKey` under `issuer`'s name (or
// self-signed when no issuer is given).
Certificate makeCertificate(const std::string& commonName, EVP_PKEY* key,
                            const X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr) {
    Certificate certificate(X509_new());
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Backdated by a minute so the certificate is already valid when used; it ends 24 * 3600 =
    // 86400 seconds from now, one day.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600);
    X509_set_pubkey(certificate.get(), key);
    // This name belongs to the certificate: adding the entry edits it in place, and it must not be
    // freed here.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // Has to follow the CN entry, because a self-signed certificate copies its own subject as
    // issuer and would otherwise copy an empty name.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer)
                                                   : X509_get_subject_name(certificate.get()));
    // Signing comes last since the signature covers the fields set above; a later change would
    // invalidate it.
    X509_sign(certificate.get(), issuerKey ? issuerKey : key, EVP_sha256());
    return certificate;
}

// The DER bytes of a PKCS#12 bundle protected with `password` (none: made without one, which
// is not the empty password: the MAC of such a bundle verifies only without a password).
// `keyCipher` and `certificateCipher` are NIDs; 0 takes OpenSSL's defaults (PBES2 with
// AES-256-CBC).
std::string makeBundle(const std::optional<std::string>& password, EVP_PKEY* key,
                       X509* certificate, STACK_OF(X509) * chain = nullptr, int keyCipher = 0,
                       int certificateCipher = 0) {
    // A null password and an empty string give different bundles, so the optional is passed on as
    // a null pointer and not as "". The zeros at the end leave iteration counts and key type at
    // OpenSSL's defaults.
    PKCS12* bundle = PKCS12_create(password ? password->c_str() : nullptr, "server", key,
                                   certificate, chain, keyCipher, certificateCipher, 0, 0, 0);
    if (!bundle) return {};
    // Starting from null makes i2d_PKCS12 allocate the buffer itself, which is why it is released
    // with OPENSSL_free. The copy uses the explicit length because DER may contain zero bytes.
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS12(bundle, &bytes);
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    PKCS12_free(bundle);
    return der;
}

class CertificateManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        loadCryptoProviders();
        key = makeKey();
        certificate = makeCertificate("127.0.0.1", key.get());
        modernBundle = makeBundle("s3cret", key.get(), certificate.get());
        ASSERT_FALSE(modernBundle.empty());
    }

    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // caller goes on. Opening truncates, so a second call replaces the earlier bundle.
    void installBundle(const std::string& bytes) {
        std::ofstream(library / "server.p12", std::ios::binary) << bytes;
    }

    // The message of the CertificateError that `operation` throws.
    template <class Operation>
    static std::string certificateErrorOf(Operation operation) {
        // Exceptions of unrelated types pass through and fail the test. If nothing is thrown, the
        // text returned below matches no expected message, so the comparison fails visibly.
        try {
            operation();
        } catch (const CertificateError& error) {
            return error.what();
        }
        return "(nothing thrown)";
    }

    test::TemporaryDirectory home;
    test::TemporaryDirectory library;
    // Initialised from home, so it has to stay declared after it.
    CertificateManager manager{home / "Brennix" / "secrets"};
    Key key;
    Certificate certificate;
    std::string modernBundle;
};

TEST_F(CertificateManagerTest, PasswordFileIsNamedAfterServiceAndAccount) {
    EXPECT_EQ(manager.passwordFile(),
              home / "Brennix" / "secrets" / "com.dunmere.brennix.httpsCertPassword");
}

TEST_F(CertificateManagerTest, ValidateBundleTellsWrongPasswordFromInvalidFile) {
    EXPECT_NO_THROW(manager.validateBundle(modernBundle, "s3cret"));
    EXPECT_EQ(certificateErrorOf([&] { manager.validateBundle(modernBundle, "wrong"); }),
              "Incorrect password for the certificate file.");
    EXPECT_EQ(certificateErrorOf([&] { manager.validateBundle(modernBundle, ""); }),
              "Incorrect password for the certificate file.");

    const std::string invalid = "The selected file is not a valid PKCS#12 certificate bundle.";
    EXPECT_EQ(certificateErrorOf([&] { manager.validateBundle("just some text\n", "s3cret"); }),
              invalid);
    EXPECT_EQ(certificateErrorOf([&] { manager.validateBundle("", "s3cret"); }), invalid);
    // Cutting the DER in half leaves an outer length larger than the bytes present, so parsing
    // fails before the correct password can matter.
    EXPECT_EQ(certificateErrorOf([&] {
                  manager.validateBundle(modernBundle.substr(0, modernBundle.size() / 2), "s3cret");
              }),
              invalid);
    // A bundle with a certificate but no key cannot serve TLS.
    const std::string certificateOnly = makeBundle("s3cret", nullptr, certificate.get());
    // Without this check a failed build would go unnoticed: makeBundle returns an empty string on
    // failure, and empty input gives the same "not valid" message that is expected below.
    ASSERT_FALSE(certificateOnly.empty());
    EXPECT_EQ(certificateErrorOf([&] { manager.validateBundle(certificateOnly, "s3cret"); }),
              invalid);

    // With no password typed, a bundle made with the empty password and one made without any
    // both open.
    const std::string emptyPassword = makeBundle("", key.get(), certificate.get());
    EXPECT_NO_THROW(manager.validateBundle(emptyPassword, ""));
    const std::string noPassword = makeBundle(std::nullopt, key.get(), certificate.get());
    ASSERT_FALSE(noPassword.empty()) << ERR_error_string(ERR_get_error(), nullptr);
    {
        // d2i_PKCS12 advances the pointer it is given, so it gets a local one.
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(noPassword.data());
        PKCS12* parsed = d2i_PKCS12(nullptr, &bytes, static_cast<long>(noPassword.size()));
        ASSERT_NE(parsed, nullptr);
        // PKCS#12 derives the MAC key from the password as two-byte characters with a terminator:
        // "" becomes two zero bytes, while null contributes none. The two therefore give different
        // MACs, which proves that this bundle really is of the second kind.
        EXPECT_NE(PKCS12_verify_mac(parsed, "", 0), 1) << "the MAC verifies with \"\" too";
        EXPECT_EQ(PKCS12_verify_mac(parsed, nullptr, 0), 1);
        PKCS12_free(parsed);
        // The deliberate mismatch can leave entries in the thread's OpenSSL error queue; clearing
        // it keeps them out of the calls that follow.
        ERR_clear_error();
    }
    EXPECT_NO_THROW(manager.validateBundle(noPassword, ""));
    // Opening without a password applies just when none was typed; a typed one that does not match
    // is still reported as wrong.
    EXPECT_EQ(certificateErrorOf([&] { manager.validateBundle(noPassword, "s3cret"); }),
              "Incorrect password for the certificate file.");
}

TEST_F(CertificateManagerTest, LegacyProtectedBundlesOpenWithTheLegacyProvider) {
    // Must precede the bundle's creation, since encrypting with RC2 needs the legacy provider as
    // much as decrypting does.
    if (!OSSL_PROVIDER_available(nullptr, "legacy")) {
        GTEST_SKIP() << "OpenSSL's legacy provider cannot be loaded; RC2/3DES bundles are refused";
    }
    // The key is protected with 3DES and the certificate with 40-bit RC2. In OpenSSL 3 RC2 is
    // found in the legacy provider alone, so it is the certificate part that depends on it.
    const std::string legacy =
        makeBundle("s3cret", key.get(), certificate.get(), nullptr,
                   NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC);
    ASSERT_FALSE(legacy.empty()) << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_NO_THROW(manager.validateBundle(legacy, "s3cret"));
    EXPECT_EQ(certificateErrorOf([&] { manager.validateBundle(legacy, "other"); }),
              "Incorrect password for the certificate file.");

    installBundle(legacy);
    manager.savePassword("s3cret");
    EXPECT_NE(manager.loadTLSContext(library.path()), nullptr);
}

TEST_F(CertificateManagerTest, SavingTwiceKeepsOneSecretFileWithTheSecondPassword) {
    manager.savePassword("first");
    manager.savePassword("second p\xC3\xA4ssword");
    EXPECT_EQ(manager.readPassword(), "second p\xC3\xA4ssword");

    const fs::path folder = manager.passwordFile().parent_path();
    // Exactly one entry means the second save replaced the first and left no temporary file beside
    // it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    struct stat info {};
    ASSERT_EQ(stat(manager.passwordFile().c_str(), &info), 0);
    // The mask removes the file type but keeps setuid, setgid and sticky: a regular file's 0100600
    // becomes 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    manager.deletePassword();
    EXPECT_EQ(certificateErrorOf([&] { manager.readPassword(); }),
              "Certificate password not found in the secret store.");
    EXPECT_NO_THROW(manager.deletePassword());
}

TEST_F(CertificateManagerTest, AWideOpenSecretsFolderIsClosedOnSave) {
    fs::create_directories(manager.passwordFile().parent_path());
    // Set explicitly because the umask may have narrowed the mode the folder was created with.
    fs::permissions(manager.passwordFile().parent_path(), fs::perms::all);
    manager.savePassword("p");
    struct stat info {};
    ASSERT_EQ(stat(manager.passwordFile().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(CertificateManagerTest, UnusablePasswordFilesCountAsMissing) {
    fs::create_directories(manager.passwordFile().parent_path());
    // The byte 0xFF never occurs in valid UTF-8, so the file exists and is readable but holds no
    // usable text.
    std::ofstream(manager.passwordFile(), std::ios::binary) << "bad \xFF";
    EXPECT_EQ(certificateErrorOf([&] { manager.readPassword(); }),
              "Certificate password not found in the secret store.");
    // The file has to go first, as a directory cannot be created where a file stands.
    fs::remove(manager.passwordFile());
    fs::create_directory(manager.passwordFile());
    EXPECT_EQ(certificateErrorOf([&] { manager.readPassword(); }),
              "Certificate password not found in the secret store.");
}

TEST_F(CertificateManagerTest, AFailedWriteIsAKeychainErrorWithTheNegatedErrno) {
    // A file where the configuration folder should be: no folder can be made below it.
    std::ofstream(home / "Brennix") << "not a folder";
    // Caught by hand because the code and status are checked as well as the message. ENOTDIR is 20
    // on Linux, hence the -20 in the text.
    try {
        manager.savePassword("p");
        FAIL() << "no error";
    } catch (const CertificateError& error) {
        EXPECT_EQ(error.code(), CertificateError::Code::keychainError);
        EXPECT_EQ(error.status(), -ENOTDIR);
        EXPECT_STREQ(error.what(), "Secret store error (code -20).");
    }
    EXPECT_STREQ(CertificateError::keychainError(-13).what(), "Secret store error (code -13).");
}

TEST_F(CertificateManagerTest, LoadTLSContextChecksTheFileThenThePasswordThenTheBundle) {
    EXPECT_EQ(certificateErrorOf([&] { manager.loadTLSContext(library.path()); }),
              "No certificate has been imported.");
    // With a password stored but no bundle the message stays the same, which shows that the file
    // is checked first.
    manager.savePassword("s3cret");
    EXPECT_EQ(certificateErrorOf([&] { manager.loadTLSContext(library.path()); }),
              "No certificate has been imported.");

    installBundle(modernBundle);
    manager.deletePassword();
    EXPECT_EQ(certificateErrorOf([&] { manager.loadTLSContext(library.path()); }),
              "Certificate password not found in the secret store.");

    // A stored password that does not open the bundle is said as such, not as OpenSSL's text.
    manager.savePassword("wrong");
    EXPECT_EQ(certificateErrorOf([&] { manager.loadTLSContext(library.path()); }),
              "Incorrect password for the certificate file.");

    installBundle("not a bundle");
    manager.savePassword("s3cret");
    // Loading reports unparsable bytes with a different exception type than validateBundle, which
    // throws a CertificateError for them.
    EXPECT_THROW(manager.loadTLSContext(library.path()), TLSLibraryError);

    installBundle(modernBundle);
    EXPECT_NE(manager.loadTLSContext(library.path()), nullptr);
}

TEST_F(CertificateManagerTest, ImportedNameAndRemoval) {
    // Removing when neither bundle nor password exists is not an error.
    EXPECT_NO_THROW(manager.removeCertificate(library.path()));
    EXPECT_EQ(manager.importedCertificateName(library.path()), std::nullopt);

    installBundle(modernBundle);
    manager.savePassword("s3cret");
    EXPECT_EQ(manager.importedCertificateName(library.path()), "server.p12");

    manager.removeCertificate(library.path());
    EXPECT_FALSE(fs::exists(library / "server.p12"));
    EXPECT_EQ(manager.importedCertificateName(library.path()), std::nullopt);
    EXPECT_THROW(manager.readPassword(), CertificateError);
}

TEST_F(CertificateManagerTest, TheContextServesTheChainInBundleOrder) {
    const Key rootKey = makeKey();
    const Certificate root = makeCertificate("Root", rootKey.get());
    const Key intermediateKey = makeKey();
    const Certificate intermediate =
        makeCertificate("Intermediate", intermediateKey.get(), root.get(), rootKey.get());
    const Certificate leaf =
        makeCertificate("127.0.0.1", key.get(), intermediate.get(), intermediateKey.get());
    // The stack only borrows its certificates: pushing adds no reference, and sk_X509_free
    // releases the stack alone. Freeing the elements too would release them a second time when the
    // owning pointers go out of scope.
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, intermediate.get());
    sk_X509_push(chain, root.get());
    installBundle(makeBundle("s3cret", key.get(), leaf.get(), chain));
    sk_X509_free(chain);
    manager.savePassword("s3cret");

    const auto context = manager.loadTLSContext(library.path());
    ASSERT_NE(context, nullptr);
    SSL_CTX* native = context->native_handle();
    // Compared by content, since the context holds certificates parsed from the file and not these
    // objects.
    EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(native), leaf.get()), 0);
    STACK_OF(X509)* served = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(native, &served), 1);
    ASSERT_NE(served, nullptr);
    // The leaf is held separately, so the chain counts just the intermediate and the root.
    ASSERT_EQ(sk_X509_num(served), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(served, 0), intermediate.get()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(served, 1), root.get()), 0);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_NONE);
}

// Runs a handshake between a client limited to [minimum, maximum] and the server context over
// an in-memory pair of BIOs; true when both sides complete it.
bool handshake(SSL_CTX* serverContext, int minimum, int maximum) {
    // A fresh client context does not verify its peer by default, so the self-signed test
    // certificate does not stop the handshake.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientContext(
        SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    // Old protocol versions need the lowest security level.
    SSL_CTX_set_security_level(clientContext.get(), 0);
    SSL_CTX_set_min_proto_version(clientContext.get(), minimum);
    SSL_CTX_set_max_proto_version(clientContext.get(), maximum);
    std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientContext.get()), &SSL_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(serverContext), &SSL_free);
    // So that only the context's minimum version, not the security level, refuses old clients.
    SSL_set_security_level(server.get(), 0);
    BIO* clientBIO = nullptr;
    BIO* serverBIO = nullptr;
    BIO_new_bio_pair(&clientBIO, 0, &serverBIO, 0);
    // Passing one BIO for both reading and writing hands over its single reference, so the SSL
    // objects free the pair and nothing here does.
    SSL_set_bio(client.get(), clientBIO, clientBIO);
    SSL_set_bio(server.get(), serverBIO, serverBIO);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    bool clientDone = false;
    bool serverDone = false;
    // Both sides run in one thread and take turns. WANT_READ means a side waits for the other's
    // bytes; another error ends the loop with a false result. The limit of 20 rounds stops two
    // sides that wait on each other forever.
    for (int round = 0; round < 20 && !(clientDone && serverDone); ++round) {
        if (!clientDone) {
            const int result = SSL_do_handshake(client.get());
            if (result == 1) {
                clientDone = true;
            } else if (SSL_get_error(client.get(), result) != SSL_ERROR_WANT_READ) {
                break;
            }
        }
        if (!serverDone) {
            const int result = SSL_do_handshake(server.get());
            if (result == 1) {
                serverDone = true;
            } else if (SSL_get_error(server.get(), result) != SSL_ERROR_WANT_READ) {
                break;
            }
        }
    }
    // A refused handshake leaves errors queued, and SSL_get_error consults that queue, so
    // leftovers could spoil the next call's verdict.
    ERR_clear_error();
    return clientDone && serverDone;
}

TEST_F(CertificateManagerTest, TheContextAcceptsTLS12And13Only) {
    installBundle(modernBundle);
    manager.savePassword("s3cret");
    const auto context = manager.loadTLSContext(library.path());
    SSL_CTX* native = context->native_handle();
    // Equal bounds pin the client to one version. The last case offers TLS 1.0 to 1.1, wholly
    // below the context's minimum of 1.2, so no common version exists.
    EXPECT_TRUE(handshake(native, TLS1_3_VERSION, TLS1_3_VERSION));
    EXPECT_TRUE(handshake(native, TLS1_2_VERSION, TLS1_2_VERSION));
    EXPECT_FALSE(handshake(native, TLS1_VERSION, TLS1_1_VERSION));
}

}  // namespace
}  // namespace brennix
