/*
 * Builds a key and a certificate signed with it in memory and returns both as DER-encoded PKCS#12,
 * leaving nothing on disk.
 */
#include "support/TestIdentity.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

namespace brennix::test {

std::string makeTestIdentity(const std::string& password, TestKeyKind kind) {
    EVP_PKEY* key = kind == TestKeyKind::ec ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from a minute ago, which tolerates small clock differences, until an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(certificate, key, EVP_sha256());
    PKCS12* bundle =
        PKCS12_create(password.c_str(), "server", key, certificate, nullptr, 0, 0, 0, 0, 0);
    unsigned char* bytes = nullptr;
    // With bytes null, OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free.
    int length = i2d_PKCS12(bundle, &bytes);
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    PKCS12_free(bundle);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return der;
}

}  // namespace brennix::test
