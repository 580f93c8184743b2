#pragma once

#include <filesystem>

#include "core/Installable.h"

namespace brennix {

// The desktop's file manager and default applications.
class DesktopServices : public Installable<DesktopServices> {
public:
    virtual ~DesktopServices() = default;
    virtual void revealInFileManager(const std::filesystem::path& path) = 0;
    virtual void openWithDefaultApplication(const std::filesystem::path& path) = 0;
};

}  // namespace brennix
