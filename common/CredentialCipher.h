#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brennix::common {

// The credential text: guest passwords and keys as they are stored in "config.json" and sent
// between zelk and the application. A compact JSON object {"iv": <Base64 of a 12-byte nonce>,
// "data": <Base64 of the ciphertext followed by the 16-byte tag>} holding an AES-256-GCM
// encryption (no additional data) under the SHA-256 digest of the passphrase. The passphrase
// is the group store's "credentialPassphrase" (GroupUserDefaultManager::credentialPassphrase).
//
// None of these functions reports an error: every failure is an empty result, and the caller
// words its own message.

// The credential text of the plaintext under a fresh random nonce; none when the plaintext is
// not UTF-8 or sealing fails.
std::optional<std::string> encryptAESGCM(std::string_view plaintext, std::string_view passphrase);

// The plaintext of a credential text. The text must be a JSON object whose values are all
// strings (members in any order, "\/" escapes and extra string members accepted) with strict
// Base64 in "iv" and "data"; "data" must hold more than the tag. None on any failure: malformed
// text, another passphrase, altered bytes, or a plaintext that is not UTF-8.
std::optional<std::string> decryptAESGCM(std::string_view text, std::string_view passphrase);

// Standard Base64 (44 characters) of the SHA-256 digest of the text: the stored digest of a
// machine's lock password. None when the text is not UTF-8.
std::optional<std::string> sha256Base64(std::string_view text);

// HMAC-SHA256 of the message under the key, as 64 lower-case hexadecimal digits: the answer to
// a machine's unlock challenge. None when the message is not UTF-8.
std::optional<std::string> hmacSHA256Hex(std::span<const std::uint8_t> key,
                                         std::string_view message);

}  // namespace brennix::common
