#pragma once

#include "core/Installable.h"

namespace brennix {

// Lets the settings reach the main window without depending on the windows.
class MainWindowHook : public Installable<MainWindowHook> {
public:
    virtual ~MainWindowHook() = default;
    virtual void serverModeChanged(bool on) = 0;
};

}  // namespace brennix
