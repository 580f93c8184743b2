#pragma once

#include <string>

#include "ui/components/view/Appearance.h"

namespace brennix::test {

// A window opened in one appearance and then switched to another, as the settings switch it.
struct AppearanceSwitch {
    AppAppearance from;
    AppAppearance to;

    std::string describe() const {
        return std::string(toText(from)) + " switched to " + std::string(toText(to));
    }
};

// Light to dark and dark to light.
inline constexpr AppearanceSwitch kEitherWay[] = {{AppAppearance::light, AppAppearance::dark},
                                                  {AppAppearance::dark, AppAppearance::light}};

}  // namespace brennix::test
