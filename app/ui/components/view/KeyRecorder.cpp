/*
 * Turns Qt key presses into stored shortcuts and shortcuts back into text, and drives a button
 * that records one. While recording, event() claims combinations that would trigger an action,
 * keyPressEvent() converts the press with keyEventFromQt(), and record() cancels, ignores or keeps
 * it. A kept press goes to onChanged, where KeyRecorderView writes its two settings, and then
 * stopRecording() rearms the switcher menu item. That order matters, because rearming reads the
 * stored hotkey. isRecording_ decides whether input is handled here or by QPushButton.
 */
#include "ui/components/view/KeyRecorder.h"

#include <QKeySequence>
#include <QMouseEvent>
#include <array>
#include <cctype>
#include <utility>

#include "ui/components/model/MenuTables.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix {

namespace {

constexpr std::int64_t kEscapeKeyCode = 53;
// Shift is not in this mask, so Shift+V without another modifier is not recorded.
constexpr std::uint64_t kCommandKeys = kModifierControl | kModifierOption | kModifierCommand;

// Keys without a character, by their ANSI key code.
constexpr std::array<std::pair<int, std::int64_t>, 20> kSpecialKeys{{
    {Qt::Key_Escape, 53}, {Qt::Key_Backspace, 51}, {Qt::Key_Delete, 117}, {Qt::Key_Left, 123},
    {Qt::Key_Right, 124}, {Qt::Key_Down, 125},     {Qt::Key_Up, 126},     {Qt::Key_F1, 122},
    {Qt::Key_F2, 120},    {Qt::Key_F3, 99},        {Qt::Key_F4, 118},     {Qt::Key_F5, 96},
    {Qt::Key_F6, 97},     {Qt::Key_F7, 98},        {Qt::Key_F8, 100},     {Qt::Key_F9, 101},
    {Qt::Key_F10, 109},   {Qt::Key_F11, 103},      {Qt::Key_F12, 111},    {Qt::Key_Enter, 36},
}};

}  // namespace

// A key is looked up in kSpecialKeys first and otherwise by its character. Letters and digits are
// worked out from the key number, because with Ctrl held text() can be a control character: Ctrl+V
// arrives as Key_V, and 'a' + 21 gives "v".
std::optional<KeyEvent> keyEventFromQt(const QKeyEvent& event) {
    std::optional<std::int64_t> code;
    const int key = event.key();
    for (const auto& [qtKey, keyCode] : kSpecialKeys) {
        if (qtKey == key) code = keyCode;
    }
    if (!code) {
        std::string character;
        if (key >= Qt::Key_A && key <= Qt::Key_Z) {
            character = std::string(1, char('a' + (key - Qt::Key_A)));
        } else if (key >= Qt::Key_0 && key <= Qt::Key_9) {
            character = std::string(1, char('0' + (key - Qt::Key_0)));
        } else if (key == Qt::Key_Return) {
            character = "\r";
        } else if (key == Qt::Key_Tab) {
            character = "\t";
        } else {
            character = event.text().toLower().toStdString();
        }
        code = keyCodeForCharacter(character);
    }
    if (!code) return std::nullopt;
    std::uint64_t flags = 0;
    const auto modifiers = event.modifiers();
    if (modifiers & Qt::ShiftModifier) flags |= kModifierShift;
    if (modifiers & Qt::ControlModifier) flags |= kModifierControl;
    if (modifiers & Qt::AltModifier) flags |= kModifierOption;
    if (modifiers & Qt::MetaModifier) flags |= kModifierCommand;
    // X11's lock mask: Caps Lock is on.
    if (event.nativeModifiers() & 0x2) flags |= kModifierCapsLock;
    return KeyEvent{*code, flags};
}

// The QPointer turns null when the action is deleted, so callers test it before use.
QPointer<QAction>& switcherMenuAction() {
    static QPointer<QAction> action;
    return action;
}

void rearmSwitcherMenuAction() {
    if (QAction* action = switcherMenuAction()) {
        // PortableText expects Qt's fixed names such as Ctrl, whatever the platform or language,
        // so the string must be written that way.
        action->setShortcut(QKeySequence::fromString(
            QString::fromStdString(switcherShortcut(GlobalHotkeyManager::shared().storedHotkey())),
            QKeySequence::PortableText));
    }
}

KeyRecorderButton::KeyRecorderButton(QWidget* parent) : QPushButton(parent) {
    setObjectName("keyRecorder");
    setFocusPolicy(Qt::StrongFocus);
    refreshTitle();
}

void KeyRecorderButton::setShortcut(std::int64_t keyCode, std::int64_t modifiers) {
    keyCode_ = keyCode;
    modifiers_ = storedModifierBits(modifiers);
    refreshTitle();
}

void KeyRecorderButton::refreshTitle() {
    setText(isRecording_ ? QString::fromUtf8("Press shortcut\u2026")
                         : shortcutDisplayString(keyCode_, modifiers_));
}

namespace {

// The Qt key of a stored key code; Qt::Key_unknown for a code without one.
Qt::Key qtKey(std::int64_t keyCode) {
    for (const auto& [key, code] : kSpecialKeys) {
        // Return and Enter share a code; it shows as Return.
        if (code == keyCode && key != Qt::Key_Enter) return Qt::Key(key);
    }
    const std::string character = keyCodeCharacter(keyCode);
    if (character == "\r") return Qt::Key_Return;
    if (character == "\t") return Qt::Key_Tab;
    // An empty string, or the several bytes of a non-ASCII character, gets no Qt key, and the
    // callers then show the code number.
    if (character.size() != 1) return Qt::Key_unknown;
    // Qt's code of a printable ASCII key is its upper-case character.
    return Qt::Key(std::toupper(static_cast<unsigned char>(character[0])));
}

// Bits without a counterpart here, such as Caps Lock, are dropped and do not show in the text.
Qt::KeyboardModifiers qtModifiers(std::uint64_t modifiers) {
    Qt::KeyboardModifiers qt;
    if (modifiers & kModifierControl) qt |= Qt::ControlModifier;
    if (modifiers & kModifierOption) qt |= Qt::AltModifier;
    if (modifiers & kModifierShift) qt |= Qt::ShiftModifier;
    if (modifiers & kModifierCommand) qt |= Qt::MetaModifier;
    return qt;
}

}  // namespace

QString KeyRecorderButton::shortcutDisplayString(std::int64_t keyCode, std::uint64_t modifiers) {
    const Qt::Key key = qtKey(keyCode);
    if (key != Qt::Key_unknown) {
        return QKeySequence(QKeyCombination(qtModifiers(modifiers), key))
            .toString(QKeySequence::NativeText);
    }
    // Qt's names of the modifiers in front of a key it has no name for.
    QString prefix = QKeySequence(QKeyCombination(qtModifiers(modifiers), Qt::Key_A))
                         .toString(QKeySequence::NativeText);
    // Cuts off the borrowed A: "Ctrl+Alt+A" becomes "Ctrl+Alt+", and a code 200 without a Qt key
    // then gives "Ctrl+Alt+Key200".
    prefix.chop(1);
    return prefix + keyName(keyCode);
}

QString KeyRecorderButton::keyName(std::int64_t keyCode) {
    const Qt::Key key = qtKey(keyCode);
    if (key == Qt::Key_unknown) return QString("Key%1").arg(keyCode);
    return QKeySequence(key).toString(QKeySequence::NativeText);
}

void KeyRecorderButton::startRecording() {
    isRecording_ = true;
    refreshTitle();
    // The empty sequence removes the shortcut, so pressing the present one again does not trigger
    // the menu item.
    if (QAction* action = switcherMenuAction()) action->setShortcut(QKeySequence());
    // Key presses go to the widget with the focus; without it the recording would receive none.
    setFocus(Qt::OtherFocusReason);
}

// Ends both a cancelled and a finished recording. It leaves keyCode_ and modifiers_ alone, so
// after a cancel the title shows the former shortcut again.
void KeyRecorderButton::stopRecording() {
    isRecording_ = false;
    rearmSwitcherMenuAction();
    refreshTitle();
    clearFocus();
}

void KeyRecorderButton::record(const KeyEvent& event) {
    if (!isRecording_) return;
    // Tested before the modifiers, so Escape cancels with or without Ctrl, Alt or Meta.
    if (event.keyCode == kEscapeKeyCode) {
        stopRecording();
        return;
    }
    if ((event.modifierFlags & kCommandKeys) == 0) return;
    // These codes are refused even with Ctrl held, and the recording goes on.
    if (event.keyCode >= 54 && event.keyCode <= 63) return;
    keyCode_ = event.keyCode;
    modifiers_ = event.modifierFlags & kDeviceIndependentModifierMask;
    // Runs while isRecording_ is still true, so the settings handler in KeyRecorderView does not
    // reload between its two writes, when the new key code would be paired with the old modifiers.
    if (onChanged) onChanged(keyCode_, modifiers_);
    stopRecording();
}

bool KeyRecorderButton::event(QEvent* event) {
    if (isRecording_ && event->type() == QEvent::ShortcutOverride) {
        // Accepting a ShortcutOverride makes Qt deliver the combination as an ordinary key press,
        // which then reaches keyPressEvent().
        event->accept();
        return true;
    }
    return QPushButton::event(event);
}

void KeyRecorderButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QPushButton::mousePressEvent(event);
        return;
    }
    event->accept();
    if (isRecording_) {
        stopRecording();
    } else {
        startRecording();
    }
}

void KeyRecorderButton::keyPressEvent(QKeyEvent* event) {
    if (!isRecording_) {
        QPushButton::keyPressEvent(event);
        return;
    }
    // Accepted even if record() ignores the key, so it does not travel on to the parent widget.
    event->accept();
    // Modifier keys alone have no code and leave the recording running.
    if (const auto pressed = keyEventFromQt(*event)) record(*pressed);
}

KeyRecorderView::KeyRecorderView(SettingsKeys& settings, QWidget* parent)
    : KeyRecorderButton(parent), settings_(settings) {
    // setShortcut() does not call onChanged, so loading does not write the settings back.
    load();
    onChanged = [this](std::int64_t keyCode, std::uint64_t modifiers) {
        settings_.set(SettingsKeys::vmSwitcherKeyCode, keyCode);
        settings_.set(SettingsKeys::vmSwitcherModifiers, std::int64_t(modifiers));
    };
    connect(&settings_, &SettingsKeys::changed, this, [this](const QString& key) {
        if (!isRecording() && (key == "vmSwitcherKeyCode" || key == "vmSwitcherModifiers")) load();
    });
}

void KeyRecorderView::load() {
    setShortcut(settings_.value(SettingsKeys::vmSwitcherKeyCode),
                settings_.value(SettingsKeys::vmSwitcherModifiers));
}

}  // namespace brennix
