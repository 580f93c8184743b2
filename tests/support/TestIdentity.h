#pragma once

#include <string>

namespace brennix::test {

// A self-signed identity for 127.0.0.1 as PKCS#12 bytes (OpenSSL's default protection).
std::string makeTestIdentity(const std::string& password);

}  // namespace brennix::test
