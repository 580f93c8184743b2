#pragma once

#include <string>

namespace brennix::test {

enum class TestKeyKind { ec, rsa };

// A self-signed identity for 127.0.0.1 as PKCS#12 bytes (OpenSSL's default protection), with a
// P-256 key or a 2048-bit RSA key.
std::string makeTestIdentity(const std::string& password, TestKeyKind kind = TestKeyKind::ec);

}  // namespace brennix::test
