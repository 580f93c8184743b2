#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// Which stored credential an SSH login uses.
enum class SSHAuthType { password, privateKey };

template <>
struct EnumTexts<SSHAuthType> {
    static constexpr std::string_view kName = "SSHAuthType";
    static constexpr std::array<EnumCase<SSHAuthType>, 2> kCases{{
        {SSHAuthType::password, "password"},
        {SSHAuthType::privateKey, "privateKey"},
    }};
};

}  // namespace brennix
