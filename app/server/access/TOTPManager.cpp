/*
 * Creates and checks time-based six-digit codes and recovery codes, and converts secrets to and
 * from Base32 text. A secret can wait in a locked map under a key until pendingSecret takes it
 * out, which works once for each stored secret. Checking runs from verifyCode through
 * matchingStep, which turns the time into a counter with stepAt and compares the codes that
 * generateCode gives for that step and its neighbours. Random material comes from the injected
 * source, whose failure is passed on as no value.
 */
#include "server/access/TOTPManager.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "core/Secrets.h"

namespace brennix {

namespace {

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kLowerHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

bool isHexDigit(char c) {
    return isASCIIDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isQueryAllowed(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/?").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

// Splits at the first `separator` with empty parts dropped (an empty part does not use up
// the one split): "-a-b" gives "a" and "b", "a-" gives "a" alone.
std::vector<std::string_view> splitOnceDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    const auto start = text.find_first_not_of(separator);
    if (start == std::string_view::npos) return parts;
    const auto split = text.find(separator, start);
    if (split == std::string_view::npos) {
        parts.push_back(text.substr(start));
        return parts;
    }
    parts.push_back(text.substr(start, split - start));
    if (split + 1 < text.size()) parts.push_back(text.substr(split + 1));
    return parts;
}

}  // namespace

TOTPManager::TOTPManager(const AccessClock& clock, RandomSource random)
    : clock_(clock), random_(std::move(random)) {}

void TOTPManager::storePendingSecret(const std::string& key, Secret secret) {
    const auto now = clock_.now();
    std::lock_guard lock(lock_);
    // A second secret under the same key replaces the first and starts a new lifetime.
    pending_.insert_or_assign(key, std::make_pair(std::move(secret), now));
}

std::optional<TOTPManager::Secret> TOTPManager::pendingSecret(const std::string& key) {
    const auto now = clock_.now();
    std::lock_guard lock(lock_);
    const auto found = pending_.find(key);
    if (found == pending_.end()) return std::nullopt;
    // Moved out before the erase, which destroys the stored pair. The entry goes even when it
    // turns out to be too old; an age of exactly kPendingLifetime is already too old.
    auto [secret, storedAt] = std::move(found->second);
    pending_.erase(found);
    if (now - storedAt >= kPendingLifetime) return std::nullopt;
    return std::move(secret);
}

std::optional<TOTPManager::Secret> TOTPManager::generateSecret() const {
    Secret secret(kSecretLength);
    // Calling an empty std::function would throw, so an empty source is checked for first and
    // treated as a failed one.
    if (!random_ || !random_(secret)) return std::nullopt;
    return secret;
}

// Six bytes give twelve hexadecimal digits with a hyphen after the third byte, 13 characters in
// all: 0A 1B 2C 3D 4E 5F becomes "0a1b2c-3d4e5f", a form isRecoveryCodeFormat accepts.
std::optional<std::string> TOTPManager::generateRecoveryCode() const {
    std::array<std::uint8_t, 6> bytes{};
    if (!random_ || !random_(bytes)) return std::nullopt;
    std::string code;
    code.reserve(13);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 3) code += '-';
        code += kLowerHexDigits[bytes[i] >> 4];
        code += kLowerHexDigits[bytes[i] & 0x0F];
    }
    return code;
}

std::optional<std::vector<std::string>> TOTPManager::generateRecoveryCodes(
    std::size_t count) const {
    std::vector<std::string> codes;
    codes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto code = generateRecoveryCode();
        // One failure discards the codes made so far, so the caller gets the full count or none.
        if (!code) return std::nullopt;
        codes.push_back(std::move(*code));
    }
    return codes;
}

bool TOTPManager::verifyCode(std::span<const std::uint8_t> secret, std::string_view code) const {
    return verifyCode(secret, code, clock_.now());
}

// Takes five bits at a time from the top and adds no "=" padding. The byte 0x66 (01100110) gives
// 01100 = 12, "M", and leaves 110, which is widened with zeros to 11000 = 24, "Y", so the text is
// "MY".
std::string TOTPManager::base32Encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const std::uint8_t byte : bytes) {
        accumulator = (accumulator << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text += kBase32Alphabet[(accumulator >> bits) & 0x1F];
        }
        // Keeps just the bits not yet written, at most four, so stale high bits do not pile up in
        // the accumulator.
        accumulator &= (1u << bits) - 1;
    }
    if (bits > 0) text += kBase32Alphabet[(accumulator << (5 - bits)) & 0x1F];
    return text;
}

// Characters outside the alphabet, such as spaces, hyphens and "=", are skipped, and lower case is
// accepted. "my" gives 12 and 24, the ten bits 0110011000; the top eight are the byte 0x66 and the
// last two are dropped.
std::optional<TOTPManager::Secret> TOTPManager::base32Decode(std::string_view text) {
    Secret bytes;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        const auto value = kBase32Alphabet.find(c);
        if (value == std::string_view::npos) continue;
        accumulator = (accumulator << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        // At most seven bits are left over and five more make twelve, so one character completes
        // one byte at most.
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
        accumulator &= (1u << bits) - 1;
    }
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

std::string TOTPManager::generateCode(std::span<const std::uint8_t> secret, std::uint64_t counter) {
    std::array<std::uint8_t, 8> message{};
    for (int i = 7; i >= 0; --i) {
        // Filled from the end with the lowest byte first, which puts the counter in big-endian
        // order, as HOTP requires.
        message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter & 0xFF);
        counter >>= 8;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A non-null key pointer also for an empty secret.
    static const std::uint8_t kEmptyKey = 0;
    const void* key = secret.empty() ? &kEmptyKey : secret.data();
    // A failed HMAC gives an empty text, which cannot equal the six digits matchingStep asks for.
    if (HMAC(EVP_sha1(), key, static_cast<int>(secret.size()), message.data(), message.size(),
             digest.data(), &length) == nullptr ||
        length != 20) {
        return {};
    }
    // The low four bits of the last byte pick an offset from 0 to 15, so the four bytes read end
    // at index 18 at most, inside the 20-byte digest. The 0x7F mask clears the top bit and keeps
    // the value below 2^31.
    const std::size_t offset = digest[19] & 0x0F;
    const std::uint32_t value = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                                (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>(digest[offset + 2]) << 8) |
                                static_cast<std::uint32_t>(digest[offset + 3]);
    std::uint32_t remainder = value % 1000000;
    std::string code(kCodeLength, '0');
    // Filling from the right over a text of zeros keeps leading zeros: 1234005678 leaves the
    // remainder 5678, which becomes "005678".
    for (std::size_t i = kCodeLength; i-- > 0;) {
        code[i] = static_cast<char>('0' + remainder % 10);
        remainder /= 10;
    }
    return code;
}

bool TOTPManager::verifyCode(std::span<const std::uint8_t> secret, std::string_view code,
                             std::chrono::system_clock::time_point time) {
    return matchingStep(secret, code, time).has_value();
}

// Times before 1970 count as step 0. With steps of 30 seconds, 95 seconds after the epoch is step
// 3.
std::uint64_t TOTPManager::stepAt(std::chrono::system_clock::time_point time) {
    const auto sinceEpoch =
        std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sinceEpoch, 0)) / kTimeStep;
}

std::optional<std::uint64_t> TOTPManager::matchingStep(std::span<const std::uint8_t> secret,
                                                       std::string_view code,
                                                       std::chrono::system_clock::time_point time) {
    if (code.size() != kCodeLength || !std::all_of(code.begin(), code.end(), isASCIIDigit)) {
        return std::nullopt;
    }
    // At step 0 there is no earlier step, and counter - 1 would wrap to the largest unsigned
    // value; hence the test before the first comparison.
    const std::uint64_t counter = stepAt(time);
    // Every candidate is compared, in constant time, whatever matched before.
    const bool previous = counter > 0 && secretEquals(code, generateCode(secret, counter - 1));
    const bool current = secretEquals(code, generateCode(secret, counter));
    const bool next = secretEquals(code, generateCode(secret, counter + 1));
    // One step to either side is accepted, which tolerates a clock that is slightly off. Should
    // two steps have the same code, the current one wins, then the previous.
    if (current) return counter;
    if (previous) return counter - 1;
    if (next) return counter + 1;
    return std::nullopt;
}

// Works byte by byte: a space becomes %20, and "é", in UTF-8 the bytes C3 A9, becomes %C3%A9.
std::string TOTPManager::percentEncodeQueryText(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (isQueryAllowed(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kUpperHexDigits[byte >> 4];
            encoded += kUpperHexDigits[byte & 0x0F];
        }
    }
    return encoded;
}

// The issuer appears as label prefix and as parameter, from one encoded text so that both agree.
// The fixed algorithm, digits and period have to match what generateCode and stepAt compute, or an
// authenticator app would show codes that are refused here.
std::string TOTPManager::provisioningURI(std::span<const std::uint8_t> secret,
                                         std::string_view label, std::string_view issuer) {
    const std::string encodedIssuer = percentEncodeQueryText(issuer);
    return "otpauth://totp/" + encodedIssuer + ":" + percentEncodeQueryText(label) +
           "?secret=" + base32Encode(secret) + "&issuer=" + encodedIssuer +
           "&algorithm=SHA1&digits=6&period=30";
}

std::vector<std::string> TOTPManager::hashRecoveryCodes(const std::vector<std::string>& codes) {
    std::vector<std::string> hashes;
    hashes.reserve(codes.size());
    for (const auto& code : codes) hashes.push_back(sha256Hex(code));
    return hashes;
}

// A leading hyphen is tolerated because its empty part is dropped. "abc123--def456" is not
// accepted: its second part is "-def456", seven characters long.
bool TOTPManager::isRecoveryCodeFormat(std::string_view text) {
    const auto parts = splitOnceDroppingEmpty(text, '-');
    return parts.size() == 2 && std::all_of(parts.begin(), parts.end(), [](std::string_view part) {
               return part.size() == 6 && std::all_of(part.begin(), part.end(), isHexDigit);
           });
}

ConsumedRecoveryCode TOTPManager::consumeRecoveryCode(std::string_view code,
                                                      std::vector<std::string> hashes) {
    // The namespace qualifier is needed: the bare name would find this member function first, and
    // it would call itself.
    return brennix::consumeRecoveryCode(code, std::move(hashes));
}

}  // namespace brennix
