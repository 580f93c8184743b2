/*
 * Encrypts a text under the credential passphrase of a group store, the shared one unless the
 * caller passes its own, and stops before asking for the passphrase when the store reports a file
 * error.
 */
#include "cli/utils/ZelkEncryption.h"

#include "common/CredentialCipher.h"

namespace zelk::ZelkEncryption {

std::optional<std::string> encryptAESGCM(std::string_view plaintext,
                                         brennix::common::GroupUserDefaultManager& group) {
    if (group.fileError()) return std::nullopt;
    return brennix::common::encryptAESGCM(plaintext, group.credentialPassphrase());
}

std::optional<std::string> encryptAESGCM(std::string_view plaintext) {
    return encryptAESGCM(plaintext, brennix::common::GroupUserDefaultManager::shared());
}

}  // namespace zelk::ZelkEncryption
