#pragma once

#include <filesystem>
#include <string_view>

namespace brennix::common {

// The application's identifier, the same for the running instance and for the client that
// looks for it.
inline constexpr std::string_view kAppId = "com.dunmere.brennix";

// The name of the application's desktop entry ("brennix.desktop") and of its executable.
inline constexpr std::string_view kDesktopFileName = "brennix";

// The UNIX socket of the one running instance per user: $XDG_RUNTIME_DIR/brennix/instance.sock
// when XDG_RUNTIME_DIR holds an absolute path, else /tmp/brennix-<uid>/instance.sock.
std::filesystem::path instanceSocketPath();

}  // namespace brennix::common
