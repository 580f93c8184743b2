/*
 * Pairs each appearance choice with its text through an EnumTexts specialisation, so a new choice
 * also needs a row in kCases and a larger array size.
 */
#pragma once

#include <array>
#include <string_view>

#include "model/EnumText.h"

namespace brennix {

// The application's appearance setting.
enum class AppAppearance { system, light, dark };

template <>
struct EnumTexts<AppAppearance> {
    static constexpr std::string_view kName = "AppAppearance";
    static constexpr std::array<EnumCase<AppAppearance>, 3> kCases{{
        {AppAppearance::system, "System"},
        {AppAppearance::light, "Light"},
        {AppAppearance::dark, "Dark"},
    }};
};

}  // namespace brennix
