#include "common/Digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace brennix::common {

namespace {

// One digest context per thread, set up again for each digest: a server thread hashes for each
// request it authenticates, and a context made and freed each time costs more than the hashing.
struct ThreadDigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~ThreadDigestContext() { EVP_MD_CTX_free(context); }
};

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* type, std::string_view bytes) {
    static thread_local ThreadDigestContext thread;
    std::array<std::uint8_t, N> result{};
    unsigned int length = 0;
    EVP_MD_CTX* context = thread.context;
    if (context == nullptr || EVP_DigestInit_ex(context, type, nullptr) != 1 ||
        EVP_DigestUpdate(context, bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context, result.data(), &length) != 1 || length != N) {
        throw std::runtime_error("the digest could not be computed");
    }
    return result;
}

// The algorithm fetched from the providers once for the process. Passing the built-in
// `EVP_sha256()` object instead makes every digest fetch it again under the providers' shared
// lock, which serialises threads that hash at the same time.
const EVP_MD* fetched(const char* name, const EVP_MD* builtIn) {
    const EVP_MD* algorithm = EVP_MD_fetch(nullptr, name, nullptr);
    return algorithm != nullptr ? algorithm : builtIn;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    static const EVP_MD* const algorithm = fetched("SHA256", EVP_sha256());
    return digest<32>(algorithm, bytes);
}

std::array<std::uint8_t, 16> md5(std::string_view bytes) {
    static const EVP_MD* const algorithm = fetched("MD5", EVP_md5());
    return digest<16>(algorithm, bytes);
}

std::string hexString(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

std::string sha256Hex(std::string_view bytes) {
    const auto value = sha256(bytes);
    return hexString(value.data(), value.size());
}

std::string md5Hex(std::string_view bytes) {
    const auto value = md5(bytes);
    return hexString(value.data(), value.size());
}

}  // namespace brennix::common
