#pragma once

#include <string>
#include <string_view>

namespace brennix {

// The per-run credential of a machine's browser pages and live sockets: HMAC-SHA256 over the
// UTF-8 bytes of `uuidText` under the UTF-8 bytes of `cliToken` as key, as 64 lower-case
// hexadecimal digits. Never log it.
std::string makeWebSessionToken(std::string_view cliToken, std::string_view uuidText);

// A fresh token: the group store's master token as key (created there when missing) and the
// upper-case text of a new random UUID as message, so that every call gives another one.
std::string makeWebSessionToken();

}  // namespace brennix
