#pragma once

#include <filesystem>

namespace brennix::common {

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path homeFolder();

// $XDG_CONFIG_HOME when it holds an absolute path, else $HOME/.config.
std::filesystem::path configHome();

// $XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share.
std::filesystem::path dataHome();

}  // namespace brennix::common
