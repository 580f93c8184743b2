#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/GroupUserDefaultManager.h"

namespace zelk::ZelkEncryption {

// The credential text {"iv","data"} of `plaintext` under the group store's credential
// passphrase, with a fresh nonce on every call. None on any failure, also while group.json
// cannot be read (a default passphrase would not match the application's).
std::optional<std::string> encryptAESGCM(std::string_view plaintext,
                                         brennix::common::GroupUserDefaultManager& group);
std::optional<std::string> encryptAESGCM(std::string_view plaintext);

}  // namespace zelk::ZelkEncryption
