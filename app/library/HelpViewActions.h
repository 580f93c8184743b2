#pragma once

#include <string>

namespace brennix {

// What the main window asks of the open help window: show a topic's page and come to the front.
// The help window implements it and registers itself in DockMenu while it is open.
class HelpViewActions {
public:
    virtual ~HelpViewActions() = default;
    // `topic` is the help page's path, e.g. "index" or "changelog".
    virtual void load(const std::string& topic) = 0;
    virtual void present() = 0;
};

}  // namespace brennix
