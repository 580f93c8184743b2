/*
 * Derives a session token as an HMAC keyed with the master token; the overload without arguments
 * passes the stored key and a fresh random UUID to the other one.
 */
#include "runtime/WebToken.h"

#include <cstdint>
#include <span>
#include <stdexcept>

#include "common/CredentialCipher.h"
#include "common/GroupUserDefaultManager.h"
#include "common/UUID.h"

namespace brennix {

std::string makeWebSessionToken(std::string_view cliToken, std::string_view uuidText) {
    const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(cliToken.data()),
                                            cliToken.size());
    auto token = common::hmacSHA256Hex(key, uuidText);
    if (!token) {
        // UUID text is ASCII; only a message that is not UTF-8 is refused.
        throw std::invalid_argument("the web token's message is not UTF-8 text");
    }
    // The explicit move matters: returning `*token` alone would copy the string out of its
    // wrapper.
    return std::move(*token);
}

std::string makeWebSessionToken() {
    return makeWebSessionToken(common::GroupUserDefaultManager::shared().cliToken(),
                               common::UUID::random().toString());
}

}  // namespace brennix
