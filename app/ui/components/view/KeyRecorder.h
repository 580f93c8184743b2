#pragma once

#include <QAction>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/GlobalHotkeyManager.h"

namespace brennix {

class SettingsKeys;

// A key press in the stored form of shortcuts (ANSI key codes, the modifier bits of
// GlobalHotkeyManager.h); none for a key that has no code (modifier keys among them).
std::optional<KeyEvent> keyEventFromQt(const QKeyEvent& event);

// The "VM Switcher" item of the Help menu in front, whose shortcut the key recorder takes away
// while it records.
QPointer<QAction>& switcherMenuAction();
// Gives the switcher item the stored shortcut again.
void rearmSwitcherMenuAction();

// A button that records one shortcut: a click starts recording ("Press shortcut…"), a key with
// Ctrl, Alt or Meta is recorded, Escape or a second click cancels. Keys without one of those
// modifiers, and the modifier keys themselves, are ignored while recording.
class KeyRecorderButton : public QPushButton {
    Q_OBJECT
public:
    explicit KeyRecorderButton(QWidget* parent = nullptr);

    std::int64_t keyCode() const { return keyCode_; }
    std::uint64_t modifiers() const { return modifiers_; }
    // A negative stored modifier value is no set of bits and shows as the default.
    void setShortcut(std::int64_t keyCode, std::int64_t modifiers);
    bool isRecording() const { return isRecording_; }

    // Each new recording, before the button becomes idle again.
    std::function<void(std::int64_t keyCode, std::uint64_t modifiers)> onChanged;

    // The shortcut as Qt prints it ("Ctrl+Alt+V"); a key without a Qt name shows its code.
    static QString shortcutDisplayString(std::int64_t keyCode, std::uint64_t modifiers);
    static QString keyName(std::int64_t keyCode);

    void startRecording();
    void stopRecording();
    // A key press while recording, in the stored form.
    void record(const KeyEvent& event);

protected:
    // While recording, a key combination that is some action's shortcut (Ctrl+Q quits) is a
    // shortcut being recorded: the recorder takes it before the action does.
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refreshTitle();

    std::int64_t keyCode_ = GlobalHotkeyManager::kDefaultKeyCode;
    std::uint64_t modifiers_ = GlobalHotkeyManager::kDefaultModifiers;
    bool isRecording_ = false;
};

// The recorder bound to the stored switcher shortcut ("vmSwitcherKeyCode",
// "vmSwitcherModifiers"): a recording is stored at once; a change made elsewhere shows once the
// button is idle.
class KeyRecorderView : public KeyRecorderButton {
    Q_OBJECT
public:
    explicit KeyRecorderView(SettingsKeys& settings, QWidget* parent = nullptr);

private:
    void load();

    SettingsKeys& settings_;
};

}  // namespace brennix
