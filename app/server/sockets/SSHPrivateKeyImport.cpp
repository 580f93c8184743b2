#include "server/sockets/SSHPrivateKeyImport.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/Base64.h"
#include "common/UTF8.h"

namespace brennix {

namespace {

constexpr std::string_view kOpenSSHBeginMarker = "BEGIN OPENSSH PRIVATE KEY";
// "openssh-key-v1" and its terminating zero byte.
constexpr std::array<std::uint8_t, 15> kOpenSSHMagic = {'o', 'p', 'e', 'n', 's', 's', 'h', '-',
                                                        'k', 'e', 'y', '-', 'v', '1', 0};
constexpr std::array<std::uint8_t, 5> kEd25519OID = {0x06, 0x03, 0x2B, 0x65, 0x70};
constexpr std::array<std::uint8_t, 4> kEd25519SeedWrapper = {0x04, 0x22, 0x04, 0x20};
constexpr std::size_t kEd25519SeedSize = 32;

// Key bytes that are wiped when they go.
class SecretBytes {
public:
    explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() {
        if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
    std::span<const std::uint8_t> span() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

std::shared_ptr<EVP_PKEY> ownKey(EVP_PKEY* key) {
    return key ? std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free) : nullptr;
}

// The length of the line break at `index`, 0 when there is none: line feed, carriage return,
// vertical tab, form feed, NEL, and the Unicode line and paragraph separators.
std::size_t lineBreakLength(std::string_view text, std::size_t index) {
    const auto c = static_cast<unsigned char>(text[index]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    const std::string_view rest = text.substr(index);
    if (rest.starts_with("\xC2\x85")) return 2;
    if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
    return 0;
}

template <typename Visit>
void forEachLine(std::string_view text, Visit visit) {
    std::size_t start = 0;
    std::size_t index = 0;
    while (index < text.size()) {
        if (const std::size_t length = lineBreakLength(text, index); length > 0) {
            visit(text.substr(start, index - start));
            index += length;
            start = index;
        } else {
            ++index;
        }
    }
    visit(text.substr(start));
}

bool isArmourLine(std::string_view line) { return line.starts_with("-----"); }

// The decoded body of a PEM-like text: every line that is neither empty nor armour, joined and
// decoded as strict Base64.
std::optional<SecretBytes> armourBody(std::string_view text) {
    std::string joined;
    bool anyLine = false;
    forEachLine(text, [&](std::string_view line) {
        if (line.empty() || isArmourLine(line)) return;
        anyLine = true;
        joined.append(line);
    });
    std::optional<std::vector<std::uint8_t>> decoded;
    if (anyLine) decoded = common::decodeBase64(joined);
    if (!joined.empty()) OPENSSL_cleanse(joined.data(), joined.size());
    if (!decoded) return std::nullopt;
    return std::optional<SecretBytes>(std::in_place, std::move(*decoded));
}

std::optional<SSHPrivateKey> ed25519FromSeed(std::span<const std::uint8_t> seed) {
    auto key =
        ownKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return std::nullopt;
    return SSHPrivateKey{"ssh-ed25519", std::move(key)};
}

// The SSH type name of an EC key on one of the three accepted curves; none for anything else.
std::optional<std::string> ecdsaTypeName(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return std::nullopt;
    char group[64] = {};
    std::size_t length = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &length) != 1) return std::nullopt;
    const std::string_view name(group, length);
    if (name == "prime256v1" || name == "P-256") return "ecdsa-sha2-nistp256";
    if (name == "secp384r1" || name == "P-384") return "ecdsa-sha2-nistp384";
    if (name == "secp521r1" || name == "P-521") return "ecdsa-sha2-nistp521";
    return std::nullopt;
}

std::optional<SSHPrivateKey> ecdsaFromDER(std::span<const std::uint8_t> der) {
    std::shared_ptr<EVP_PKEY> key;
    const unsigned char* cursor = der.data();
    if (PKCS8_PRIV_KEY_INFO* info =
            d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size()))) {
        key = ownKey(EVP_PKCS82PKEY(info));
        PKCS8_PRIV_KEY_INFO_free(info);
    }
    if (!key) {
        // The older EC private-key structure ("BEGIN EC PRIVATE KEY").
        cursor = der.data();
        key = ownKey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(der.size())));
    }
    if (!key) return std::nullopt;
    auto typeName = ecdsaTypeName(key.get());
    if (!typeName) return std::nullopt;
    return SSHPrivateKey{std::move(*typeName), std::move(key)};
}

template <std::size_t N>
std::size_t find(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& needle,
                 std::size_t from = 0) {
    if (from > bytes.size()) return bytes.size();
    const auto found = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                                   needle.begin(), needle.end());
    return static_cast<std::size_t>(found - bytes.begin());
}

}  // namespace

namespace {

void appendUInt32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

void appendSSHBytes(std::vector<std::uint8_t>& bytes, std::span<const std::uint8_t> data) {
    appendUInt32(bytes, static_cast<std::uint32_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
}

void appendSSHBytes(std::vector<std::uint8_t>& bytes, std::string_view text) {
    appendSSHBytes(bytes,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// An Ed25519 key in the unencrypted OpenSSH private-key format.
std::string openSSHEd25519Text(EVP_PKEY* key) {
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 32> publicKey{};
    std::size_t seedSize = seed.size();
    std::size_t publicSize = publicKey.size();
    if (EVP_PKEY_get_raw_private_key(key, seed.data(), &seedSize) != 1 ||
        EVP_PKEY_get_raw_public_key(key, publicKey.data(), &publicSize) != 1 ||
        seedSize != seed.size() || publicSize != publicKey.size()) {
        OPENSSL_cleanse(seed.data(), seed.size());
        return {};
    }
    std::vector<std::uint8_t> publicBlob;
    appendSSHBytes(publicBlob, "ssh-ed25519");
    appendSSHBytes(publicBlob, publicKey);

    std::uint32_t check = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
    std::vector<std::uint8_t> section;
    appendUInt32(section, check);
    appendUInt32(section, check);
    appendSSHBytes(section, "ssh-ed25519");
    appendSSHBytes(section, publicKey);
    std::array<std::uint8_t, 64> secret{};
    std::copy(seed.begin(), seed.end(), secret.begin());
    std::copy(publicKey.begin(), publicKey.end(), secret.begin() + 32);
    appendSSHBytes(section, secret);
    appendSSHBytes(section, "");  // comment
    for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

    std::vector<std::uint8_t> data(kOpenSSHMagic.begin(), kOpenSSHMagic.end());
    appendSSHBytes(data, "none");
    appendSSHBytes(data, "none");
    appendSSHBytes(data, "");
    appendUInt32(data, 1);
    appendSSHBytes(data, publicBlob);
    appendSSHBytes(data, section);
    std::string body = common::encodeBase64(data);

    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < body.size(); i += 70) text += body.substr(i, 70) + "\n";
    text += "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(seed.data(), seed.size());
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(section.data(), section.size());
    OPENSSL_cleanse(data.data(), data.size());
    OPENSSL_cleanse(body.data(), body.size());
    return text;
}

}  // namespace

std::string SSHPrivateKey::libsshText() const {
    if (typeName == "ssh-ed25519") return openSSHEd25519Text(key.get());
    std::string text;
    BIO* bio = BIO_new(BIO_s_mem());
    if (!bio) return text;
    if (PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1) {
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        if (length > 0) text.assign(data, static_cast<std::size_t>(length));
        if (length > 0) OPENSSL_cleanse(data, static_cast<std::size_t>(length));
    }
    BIO_free(bio);
    return text;
}

std::optional<std::uint32_t> SSHByteReader::readUInt32() {
    if (remaining() < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | bytes_[position_++];
    return value;
}

std::optional<std::span<const std::uint8_t>> SSHByteReader::readSSHBytes() {
    const std::size_t start = position_;
    const auto length = readUInt32();
    if (!length || *length > remaining()) {
        position_ = start;
        return std::nullopt;
    }
    const auto bytes = bytes_.subspan(position_, *length);
    position_ += *length;
    return bytes;
}

std::optional<std::string> SSHByteReader::readSSHString() {
    const auto bytes = readSSHBytes();
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    if (!common::isValidUTF8(text)) return std::nullopt;
    return text;
}

std::optional<SSHPrivateKey> parseOpenSSHEd25519Key(std::string_view text) {
    const auto body = armourBody(text);
    if (!body) return std::nullopt;
    const auto data = body->span();
    if (data.size() <= kOpenSSHMagic.size() ||
        !std::equal(kOpenSSHMagic.begin(), kOpenSSHMagic.end(), data.begin())) {
        return std::nullopt;
    }
    SSHByteReader reader(data, kOpenSSHMagic.size());
    if (reader.readSSHString() != "none") return std::nullopt;
    if (!reader.readSSHBytes() || !reader.readSSHBytes()) return std::nullopt;  // KDF, options
    if (reader.readUInt32() != 1u) return std::nullopt;
    if (!reader.readSSHBytes()) return std::nullopt;  // public key blob
    const auto privateSection = reader.readSSHBytes();
    if (!privateSection) return std::nullopt;

    SSHByteReader section(*privateSection);
    const auto check1 = section.readUInt32();
    const auto check2 = section.readUInt32();
    if (!check1 || !check2 || *check1 != *check2) return std::nullopt;
    if (section.readSSHString() != "ssh-ed25519") return std::nullopt;
    if (!section.readSSHBytes()) return std::nullopt;  // public key
    const auto privateKey = section.readSSHBytes();
    if (!privateKey || privateKey->size() != 64) return std::nullopt;
    return ed25519FromSeed(privateKey->first(kEd25519SeedSize));
}

std::optional<SSHPrivateKey> parsePKCS8PrivateKey(std::string_view text) {
    const auto body = armourBody(text);
    if (!body) return std::nullopt;
    const auto data = body->span();
    if (auto ecdsa = ecdsaFromDER(data)) return ecdsa;

    const std::size_t oid = find(data, kEd25519OID);
    if (oid == data.size()) return std::nullopt;
    const std::size_t wrapper = find(data, kEd25519SeedWrapper, oid + kEd25519OID.size());
    if (wrapper == data.size()) return std::nullopt;
    const std::size_t seed = wrapper + kEd25519SeedWrapper.size();
    if (data.size() - seed < kEd25519SeedSize) return std::nullopt;
    return ed25519FromSeed(data.subspan(seed, kEd25519SeedSize));
}

SSHKeyImport importPrivateKey(std::string_view text) {
    if (text.find(kOpenSSHBeginMarker) != std::string_view::npos) {
        if (auto key = parseOpenSSHEd25519Key(text)) return {std::move(key), {}};
        return {std::nullopt, std::string(kOpenSSHKeyError)};
    }
    // Only the armour names the key's kind; the Base64 body may hold "RSA" by chance.
    bool namesRSA = false;
    forEachLine(text, [&](std::string_view line) {
        if (isArmourLine(line) && line.find("RSA") != std::string_view::npos) namesRSA = true;
    });
    if (namesRSA) return {std::nullopt, std::string(kRSAKeyError)};
    if (auto key = parsePKCS8PrivateKey(text)) return {std::move(key), {}};
    return {std::nullopt, std::string(kPrivateKeyError)};
}

}  // namespace brennix
