#pragma once

#include "core/Installable.h"

namespace brennix {

// The floating switcher of running machines, as the hotkey sees it.
class SwitcherPanelHook : public Installable<SwitcherPanelHook> {
public:
    virtual ~SwitcherPanelHook() = default;
    virtual bool isShown() const = 0;
    virtual void hide() = 0;
    virtual void show() = 0;
};

}  // namespace brennix
