#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/api/Output.h"

namespace zelk {

// Writes `prompt`, reads one line from `inputFd` with the terminal's echo off (when it is a
// terminal), restores the terminal and writes a line end. The line ends at a line end or at the
// end of the input (what came before it is the line); empty text after a read error. A
// SIGINT, SIGTERM or SIGHUP meanwhile restores the terminal before the signal takes effect.
std::string readPasswordSecurely(std::string_view prompt, Output& output = Output::standard(),
                                 int inputFd = 0);

// The proof for a machine's unlock challenge: HMAC-SHA256 of the nonce keyed by the SHA-256
// digest of the password, as 64 lower-case hexadecimal digits. None when either text is not
// UTF-8.
std::optional<std::string> computeUnlockHMAC(std::string_view password, std::string_view nonce);

inline constexpr std::size_t kMaxKeyFileSize = 1024 * 1024;

// The whole text of a private key file named by the user (relative to the working folder,
// symbolic links followed): a regular file of at most 1 MiB holding UTF-8 text. Anything else is
// a ValidationError "Cannot read key file '<path>': <reason>". The key's format is not looked at.
std::string readKeyFile(const std::string& path);

}  // namespace zelk
