#include "platform/virt/InputEvent.h"

#include <utility>

namespace brennix {

InputEvent InputEvent::key(std::string qcode, bool down) {
    InputEvent event;
    event.kind = Kind::key;
    event.name = std::move(qcode);
    event.down = down;
    return event;
}

InputEvent InputEvent::button(std::string button, bool down) {
    InputEvent event;
    event.kind = Kind::button;
    event.name = std::move(button);
    event.down = down;
    return event;
}

InputEvent InputEvent::absolute(Axis axis, int value) {
    InputEvent event;
    event.kind = Kind::absolute;
    event.axis = axis;
    event.value = value;
    return event;
}

nlohmann::json InputEvent::toMonitorJSON() const {
    switch (kind) {
        case Kind::key:
            return {{"type", "key"},
                    {"data", {{"down", down}, {"key", {{"type", "qcode"}, {"data", name}}}}}};
        case Kind::button:
            return {{"type", "btn"}, {"data", {{"down", down}, {"button", name}}}};
        case Kind::absolute:
            return {{"type", "abs"},
                    {"data", {{"axis", axis == Axis::x ? "x" : "y"}, {"value", value}}}};
    }
    return nlohmann::json::object();
}

}  // namespace brennix
