/*
 * Seals and opens credential texts with AES-256-GCM and computes the digests used beside them.
 * Encryption and decryption derive the key from the passphrase in the same way and agree on one
 * layout, the ciphertext followed by its tag, so a change to either side needs the same change in
 * the other. The OpenSSL steps are chained so that the first one to fail ends the call with an
 * empty result. Text is checked to be UTF-8 on its way in and, after decryption, on its way out.
 */
#include "common/CredentialCipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/Base64.h"
#include "common/Digest.h"
#include "common/Random.h"
#include "common/UTF8.h"

namespace brennix::common {

namespace {

constexpr std::size_t kNonceLength = 12;
constexpr std::size_t kTagLength = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext makeContext() { return {EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free}; }

// The digest's 32 bytes are just the key size of AES-256, so a passphrase of any length will do.
std::array<std::uint8_t, 32> keyFor(std::string_view passphrase) { return sha256(passphrase); }

// Makes the cipher accept a nonce of the given length (GCM's default is 12 bytes).
bool setNonceLength(EVP_CIPHER_CTX* context, std::size_t length) {
    // Has to run after the cipher is chosen and before the nonce is set, which is why both callers
    // initialise the context in two steps.
    return EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(length),
                               nullptr) == 1;
}

// None when the member is absent. get throws for a value that is not a string, so the caller must
// check the types first.
std::optional<std::string> jsonString(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

std::optional<std::string> encryptAESGCM(std::string_view plaintext, std::string_view passphrase) {
    if (!isValidUTF8(plaintext)) return std::nullopt;
    // GCM must not use a nonce twice under one key, and the key is the same for each text under a
    // passphrase; hence a fresh random nonce per call, and no result when there is no randomness.
    std::array<std::uint8_t, kNonceLength> nonce{};
    try {
        randomBytes(nonce);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const auto key = keyFor(passphrase);

    CipherContext context = makeContext();
    if (!context) return std::nullopt;
    // GCM keeps the length of the text, so 5 bytes of plaintext make 21 here: 5 of ciphertext and
    // 16 of tag. The tag can be fetched only after the final step.
    std::vector<std::uint8_t> sealed(plaintext.size() + kTagLength);
    int written = 0;
    int finalWritten = 0;
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        !setNonceLength(context.get(), nonce.size()) ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), sealed.data(), &written,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), sealed.data() + written, &finalWritten) != 1 ||
        static_cast<std::size_t>(written + finalWritten) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength),
                            sealed.data() + plaintext.size()) != 1) {
        return std::nullopt;
    }

    // The ordered variant keeps "iv" before "data"; the plain json type would sort the names.
    nlohmann::ordered_json object;
    object["iv"] = encodeBase64(nonce);
    object["data"] = encodeBase64(sealed);
    return object.dump();
}

std::optional<std::string> decryptAESGCM(std::string_view text, std::string_view passphrase) {
    // With exceptions switched off, malformed text gives a discarded value, tested below.
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    for (const auto& [name, value] : object.items()) {
        if (!value.is_string()) return std::nullopt;
    }
    const auto nonceText = jsonString(object, "iv");
    const auto dataText = jsonString(object, "data");
    if (!nonceText || !dataText) return std::nullopt;
    const auto nonce = decodeBase64(*nonceText);
    const auto data = decodeBase64(*dataText);
    // A nonce longer than 12 bytes is accepted, and its real length is passed to the cipher. Data
    // of 16 bytes or fewer is refused, which also keeps the subtraction below from wrapping
    // around.
    if (!nonce || !data || data->size() <= kTagLength || nonce->size() < kNonceLength) {
        return std::nullopt;
    }
    const std::size_t cipherLength = data->size() - kTagLength;
    const auto key = keyFor(passphrase);

    CipherContext context = makeContext();
    if (!context) return std::nullopt;
    std::string plaintext(cipherLength, '\0');
    std::array<std::uint8_t, kTagLength> tag{};
    std::copy(data->end() - kTagLength, data->end(), tag.begin());
    int written = 0;
    int finalWritten = 0;
    // The tag must be set before the final step, which compares it with the one computed from the
    // data. Until that step succeeds the bytes in `plaintext` are unverified, so they are not
    // returned on failure.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        !setNonceLength(context.get(), nonce->size()) ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce->data()) != 1 ||
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()),
                          &written, data->data(), static_cast<int>(cipherLength)) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLength),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(context.get(),
                            reinterpret_cast<unsigned char*>(plaintext.data()) + written,
                            &finalWritten) != 1 ||
        static_cast<std::size_t>(written + finalWritten) != cipherLength) {
        return std::nullopt;
    }
    // The tag vouches for the bytes but not for their encoding, so that is checked separately.
    if (!isValidUTF8(plaintext)) return std::nullopt;
    return plaintext;
}

std::optional<std::string> sha256Base64(std::string_view text) {
    if (!isValidUTF8(text)) return std::nullopt;
    return encodeBase64(sha256(text));
}

std::optional<std::string> hmacSHA256Hex(std::span<const std::uint8_t> key,
                                         std::string_view message) {
    if (!isValidUTF8(message)) return std::nullopt;
    // Large enough for the longest digest OpenSSL has; SHA-256 fills the first 32 bytes, and only
    // those become the result.
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int length = 0;
    // HMAC() refuses a null key pointer even for an empty key.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* keyBytes = key.empty() ? &kEmpty : key.data();
    if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
             &length) == nullptr ||
        length != 32) {
        return std::nullopt;
    }
    return hexString(mac.data(), length);
}

}  // namespace brennix::common
