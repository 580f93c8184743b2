#include "ui/components/view/KeyRecorder.h"

#include <QMouseEvent>
#include <array>
#include <utility>

#include "ui/components/model/MenuTables.h"
#include "ui/components/model/SettingsKeys.h"

namespace brennix {

namespace {

constexpr std::int64_t kEscapeKeyCode = 53;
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

QPointer<QAction>& switcherMenuAction() {
    static QPointer<QAction> action;
    return action;
}

void rearmSwitcherMenuAction() {
    if (QAction* action = switcherMenuAction()) {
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

QString KeyRecorderButton::shortcutDisplayString(std::int64_t keyCode, std::uint64_t modifiers) {
    QString text;
    if (modifiers & kModifierControl) text += QString::fromUtf8("\u2303");
    if (modifiers & kModifierOption) text += QString::fromUtf8("\u2325");
    if (modifiers & kModifierShift) text += QString::fromUtf8("\u21e7");
    if (modifiers & kModifierCommand) text += QString::fromUtf8("\u2318");
    return text + keyName(keyCode);
}

QString KeyRecorderButton::keyName(std::int64_t keyCode) {
    static const std::map<std::int64_t, QString> names = [] {
        std::map<std::int64_t, QString> table = {
            {49, "Space"},
            {36, QString::fromUtf8("\u21a9")},
            {51, QString::fromUtf8("\u232b")},
            {48, QString::fromUtf8("\u21e5")},
            {123, QString::fromUtf8("\u2190")},
            {124, QString::fromUtf8("\u2192")},
            {125, QString::fromUtf8("\u2193")},
            {126, QString::fromUtf8("\u2191")},
        };
        const auto add = [&table](std::initializer_list<std::int64_t> codes, const char* keys) {
            int i = 0;
            for (auto code : codes) table[code] = QString(QChar(keys[i++]));
        };
        add({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, "ASDFHGZXCV");
        add({11, 12, 13, 14, 15, 16, 17}, "BQWERYT");
        add({18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, "123465=97-80");
        add({31, 32, 34, 35, 37, 38, 40, 45, 46}, "OUIPLJKNM");
        return table;
    }();
    const auto found = names.find(keyCode);
    return found != names.end() ? found->second : QString("Key%1").arg(keyCode);
}

void KeyRecorderButton::startRecording() {
    isRecording_ = true;
    refreshTitle();
    if (QAction* action = switcherMenuAction()) action->setShortcut(QKeySequence());
    setFocus(Qt::OtherFocusReason);
}

void KeyRecorderButton::stopRecording() {
    isRecording_ = false;
    rearmSwitcherMenuAction();
    refreshTitle();
    clearFocus();
}

void KeyRecorderButton::record(const KeyEvent& event) {
    if (!isRecording_) return;
    if (event.keyCode == kEscapeKeyCode) {
        stopRecording();
        return;
    }
    if ((event.modifierFlags & kCommandKeys) == 0) return;
    if (event.keyCode >= 54 && event.keyCode <= 63) return;
    keyCode_ = event.keyCode;
    modifiers_ = event.modifierFlags & kDeviceIndependentModifierMask;
    if (onChanged) onChanged(keyCode_, modifiers_);
    stopRecording();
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
    event->accept();
    // Modifier keys alone have no code and leave the recording running.
    if (const auto pressed = keyEventFromQt(*event)) record(*pressed);
}

KeyRecorderView::KeyRecorderView(SettingsKeys& settings, QWidget* parent)
    : KeyRecorderButton(parent), settings_(settings) {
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
