#pragma once

#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <Qt>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/virt/InputEvent.h"

namespace brennix {

// Turns the keyboard and mouse events a machine view receives into the guest's input events.
// Keys go by their evdev code when the platform reports one, else by the Qt key; pointer
// positions become absolute coordinates over the rectangle the guest's frame is drawn in. The
// translator remembers what it pressed so that it can let go of all of it when the view loses
// the keyboard or the pointer.
class QtInputTranslator {
public:
    // The largest absolute pointer coordinate the emulator takes.
    static constexpr int kAbsoluteMax = 32767;

    // The emulator's key code name of an evdev key code; empty when the code has none.
    static std::string_view qcodeForEvdev(int code);
    // The key code name of a Qt key, for platforms without scan codes; empty when none.
    static std::string_view qcodeForQtKey(int key);
    // The evdev code of an X11 key event's native scan code (X11 adds 8); none for codes that
    // cannot be one.
    static std::optional<int> evdevFromXcbScanCode(quint32 nativeScanCode);

    // A key pressed or released. Releases of keys this translator never pressed, and keys
    // without a name, give nothing; an auto-repeated press is sent again as a press.
    std::vector<InputEvent> key(std::optional<int> evdevCode, int qtKey, bool down);
    // The pointer at `position` over a frame drawn in `frameRect`, clamped to it. An empty
    // rectangle gives nothing.
    std::vector<InputEvent> pointer(QPointF position, const QRectF& frameRect) const;
    // A mouse button pressed or released; buttons other than left, right and middle give
    // nothing.
    std::vector<InputEvent> button(Qt::MouseButton button, bool down);
    // One wheel click (press and release) up or down per turn, by the vertical delta's sign.
    std::vector<InputEvent> wheel(QPoint angleDelta) const;
    // Releases of every key and button still held.
    std::vector<InputEvent> releaseAll();

    bool holdsAnything() const { return !keysDown_.empty() || !buttonsDown_.empty(); }

private:
    std::set<std::string> keysDown_;
    std::set<std::string> buttonsDown_;
};

}  // namespace brennix
