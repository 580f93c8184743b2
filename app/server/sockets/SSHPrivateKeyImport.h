#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brennix {

// A private key the SSH terminal can sign with: Ed25519, or ECDSA on P-256, P-384 or P-521.
struct SSHPrivateKey {
    // The SSH name of the type: "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384" or
    // "ecdsa-sha2-nistp521".
    std::string typeName;
    std::shared_ptr<EVP_PKEY> key;

    // The key as unencrypted text in the form libssh imports: PKCS#8 PEM ("-----BEGIN PRIVATE
    // KEY-----") for ECDSA, the OpenSSH private-key format for Ed25519 (libssh reads Ed25519
    // only in that form). The text is secret: the caller wipes it after use.
    std::string libsshText() const;
};

// The outcome of an import: the key, or the message for the user.
struct SSHKeyImport {
    std::optional<SSHPrivateKey> key;
    std::string error;
};

inline constexpr std::string_view kOpenSSHKeyError =
    "Could not parse OpenSSH key \xE2\x80\x94 only unencrypted Ed25519 keys are supported in "
    "this format";
inline constexpr std::string_view kRSAKeyError =
    "RSA keys are not supported \xE2\x80\x94 use Ed25519 or ECDSA";
inline constexpr std::string_view kPrivateKeyError =
    "Could not parse private key \xE2\x80\x94 use Ed25519 or ECDSA in PKCS#8 PEM format "
    "(-----BEGIN PRIVATE KEY-----)";

// Reads a user's private key text: the OpenSSH format when the text holds its begin marker
// (only unencrypted Ed25519 keys), the RSA message when an armour line names RSA, else DER in PEM
// armour (ECDSA in PKCS#8 or the older EC structure, Ed25519 in PKCS#8).
SSHKeyImport importPrivateKey(std::string_view text);
// An unencrypted Ed25519 key in the OpenSSH private-key format; none otherwise.
std::optional<SSHPrivateKey> parseOpenSSHEd25519Key(std::string_view text);
// An ECDSA key (P-256, P-384, P-521) or an Ed25519 PKCS#8 key from PEM-armoured DER; none
// otherwise.
std::optional<SSHPrivateKey> parsePKCS8PrivateKey(std::string_view text);

// Reads the big-endian integers and length-prefixed strings of the OpenSSH formats; every
// length is checked against what remains before anything is read.
class SSHByteReader {
public:
    explicit SSHByteReader(std::span<const std::uint8_t> bytes, std::size_t offset = 0)
        : bytes_(bytes), position_(offset) {}

    std::optional<std::uint32_t> readUInt32();
    std::optional<std::span<const std::uint8_t>> readSSHBytes();
    // readSSHBytes, as UTF-8 text.
    std::optional<std::string> readSSHString();

    std::size_t position() const { return position_; }

private:
    std::size_t remaining() const {
        return position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_;
};

}  // namespace brennix
